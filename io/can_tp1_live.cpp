// The CAN type-1 records handed out to users' code, by kind.
#include "frame/live.h"
#include "io/can_tp1.h"

namespace {

// Keeps a set of record addresses for each kind, so that driver calls can refuse a pointer that is
// not entered before reading through it. A message record enters its set once allocated and
// filled, and must leave it before its memory is freed.
zk_live_set messages, channels, services;

}  // namespace

bool can_tp1_msg_is_live(const can_tp1_msg_rec *m) { return messages.has(m); }
bool can_tp1_channel_is_live(const can_tp1_channel_rec *ch) { return channels.has(ch); }
bool can_tp1_service_is_live(const can_tp1_service_rec *svc) { return services.has(svc); }
bool can_tp1_service_enter(const can_tp1_service_rec *svc) { return services.enter(svc); }
// On false the callers free the record and report 101.
bool can_tp1_msg_enter(const can_tp1_msg_rec *m) { return messages.enter(m); }
bool can_tp1_channel_enter(const can_tp1_channel_rec *ch) { return channels.enter(ch); }
void can_tp1_msg_leave(const can_tp1_msg_rec *m) { messages.leave(m); }
void can_tp1_channel_leave(const can_tp1_channel_rec *ch) { channels.leave(ch); }

void can_tp1_records_forget()
{
    messages.forget();
    channels.forget();
    services.forget();
}
