/*
 * Empties the host-visible message buffer into a vector, copying each entry's fields before
 * quitting it.
 */
#include "support/msg_capture.h"

#include <cstring>

#include "host/msg.h"

std::vector<captured_msg> msg_capture_take()
{
    std::vector<captured_msg> out;
    msg_buffer_entry *e = nullptr;
    while (msg_buffer_get_next_entry(&e) > 0) {
        const uint32_t h = e->header;
        // strnlen stops at the field's size, so text filling it without a terminating zero is not
        // overread.
        out.push_back({static_cast<int>(msg_header_class(h)), static_cast<int>(msg_header_module(h)),
                       static_cast<int>(e->msg_no.get()), std::string(e->text, strnlen(e->text, sizeof e->text))});
        msg_buffer_quit_next_entry();
    }
    return out;
}
