/*
 * Queues commands for the image in shared memory and collects its answers, with every access going
 * through the link and its offsets. Control runs from ready(), which finds and checks the queue
 * and the acknowledge area, through send(), which fills a slot and moves the write index, to
 * wait(), which watches until the image's read index catches up. The slots sent since the last
 * wait are remembered so that a wait that gives up can take them back. The program calls at the
 * end build on this: store the program, clear the answer word, run the command, decode the answer.
 */
#include "pctools/command_client.h"

#include <unistd.h>


namespace hostlink {

using namespace cmd_layout;

std::optional<uint32_t> command_client::offset_of(uint32_t board_address, uint32_t length) const
{
    // Tested before the subtraction, which is unsigned and would wrap to a huge offset for a lower
    // address. With the base at 0x03000000, address 0x0300009C becomes offset 0x9C.
    if (board_address < layout::GLOBAL_BASE)
        return std::nullopt;
    uint32_t off = board_address - layout::GLOBAL_BASE;
    if (!l_.contains(off, length))
        return std::nullopt;
    return off;
}

bool command_client::ready()
{
    auto cqp = word(CFG_CQP), aqp = word(CFG_AQP);
    if (!cqp || !aqp || *cqp == 0 || *aqp == 0) {
        problem_ = "the command server has not published its queues (__cfg_CQP/__cfg_AQP are 0)";
        return false;
    }
    // The whole areas must be visible, not just their first words: 12 + 64 * 24 = 1548 bytes of
    // queue and 51 * 4 = 204 bytes of answers.
    auto q = offset_of(*cqp, Q_FIRST + SLOTS * CMD_SIZE), a = offset_of(*aqp, ACK_WORDS * 4);
    if (!q || !a) {
        problem_ = "the command queue or the acknowledge area lies outside host-visible memory";
        return false;
    }
    // Both indexes must be below 64, because send() computes a slot's offset from the write index
    // without a further range check.
    auto slots = word(*q + Q_SLOTS), rd = word(*q + Q_READ), wr = word(*q + Q_WRITE);
    if (!slots || *slots != SLOTS || !rd || !wr || *rd >= SLOTS || *wr >= SLOTS) {
        problem_ = "the command queue header is damaged";
        return false;
    }
    // Stored only after all checks have passed, since a nonzero queue_ is what tells send() and
    // done() that the queue is usable.
    queue_ = *q;
    acks_ = *a;
    problem_.clear();
    return true;
}

bool command_client::send(const command &c)
{
    withdrawn_ = false;
    if (!queue_ && !ready())
        return false;
    uint32_t rd = word(queue_ + Q_READ).value_or(0), wr = word(queue_ + Q_WRITE).value_or(0);
    // The index wraps from 63 to 0. One slot always stays free, so at most 63 commands wait:
    // filling the last one would make both indexes equal, which done() reads as an empty queue.
    uint32_t next = wr + 1 >= SLOTS ? 0 : wr + 1;
    if (next == rd) {
        problem_ = "the command queue is full";
        return false;
    }
    uint32_t slot = queue_ + Q_FIRST + wr * CMD_SIZE;
    const uint32_t w[6] = {c.code, c.route, c.a, c.b, c.c, c.d};
    for (int i = 0; i < 6; i++)
        if (!l_.write32(slot + 4 * i, w[i])) {
            problem_ = "host memory is not writable";
            return false;
        }
    // The slot is complete before the target can see it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!l_.write32(queue_ + Q_WRITE, next))
        return false;
    // Remembered only once the index has moved, so withdraw() deals just with commands the image
    // could see.
    sent_.push_back({slot, c.code});
    return true;
}

bool command_client::done() const
{
    // Without a queue this client has sent nothing, so there is nothing to wait for.
    if (!queue_)
        return true;
    return word(queue_ + Q_READ) == word(queue_ + Q_WRITE);
}

bool command_client::wait(const std::function<void()> &step, int timeout_ms)
{
    // A host that does not run the image uses up none of the time it has.
    image_wait bound(l_, timeout_ms);
    while (!done()) {
        if (bound.over()) {
            const bool interrupted = bound.interrupted();
            // Must be read before withdraw(), which empties sent_.
            const bool ours = !sent_.empty();  // else what an earlier tool queued
            // withdraw() stands on the left of && so that it runs in either case. With nothing of
            // our own sent it returns true, and ours then keeps withdrawn_ false.
            withdrawn_ = withdraw() && ours;
            if (interrupted && stop_is_image_end())  // what it took is all it did
                problem_ = !ours       ? "the image ended with commands of an earlier tool still to take"
                           : withdrawn_ ? "the image ended before it took the command"
                                        : "the image ended while it carried out the command: it may have taken effect";
            else if (!ours)
                problem_ = interrupted ? "interrupted while the image had commands of an earlier tool to take"
                                       : "the image did not take the command in time (is its background loop "
                                         "running?)";
            else if (withdrawn_)
                problem_ = interrupted ? "interrupted before the image took the command: it was withdrawn and does "
                                         "not take effect"
                                       : "the image did not take the command in time (is its background loop "
                                         "running?): it was withdrawn and does not take effect";
            else
                problem_ = std::string(interrupted ? "interrupted while the image carried out the command"
                                                   : "the image took the command but did not finish it in time") +
                           ": it may take effect yet";
            return false;
        }
        if (step)
            step();
        else
            usleep(1000);
    }
    sent_.clear();
    return true;
}

bool command_client::withdraw()
{
    // A slot whose code is still the one sent has not been taken: the
    // image's exchange leaves ZKCMD_NONE there.
    bool none_taken = true;
    // The loop goes on after a command that was already taken, so that later ones are still
    // withdrawn. The indexes stay as they are: a withdrawn slot keeps its place with code 0, and
    // done() stays false until the image has passed it. Code 0 itself is skipped because a taken
    // slot looks the same.
    for (const sent_command &k : sent_)
        if (k.code != 0 && !l_.exchange32(k.slot, k.code, 0))
            none_taken = false;
    sent_.clear();
    return none_taken;
}

bool command_client::execute(const command &c, const std::function<void()> &step, int timeout_ms)
{
    return send(c) && wait(step, timeout_ms);
}

std::optional<uint32_t> command_client::ack(uint32_t index) const
{
    // acks_ is 0 until ready() has succeeded, so no answer can be read before that. Valid indexes
    // are 0 to 50.
    if (!acks_ || index >= ACK_WORDS)
        return std::nullopt;
    return word(acks_ + 4 * index);
}

bool command_client::clear_ack(uint32_t index)
{
    return acks_ && index < ACK_WORDS && l_.write32(acks_ + 4 * index, 0);
}

std::optional<uint32_t> command_client::host_memory_start() const
{
    auto s = word(CFG_HOSTMEM_START);
    // Only the first byte is checked to be visible. The value returned is the board address, not
    // the link offset, as write_bytes() and the program calls expect.
    if (!s || !offset_of(*s, 1))
        return std::nullopt;
    return s;
}

uint32_t command_client::host_memory_size() const
{
    // An unreadable size word gives 0, the same as a published size of 0.
    return word(CFG_HOSTMEM_SIZE).value_or(0);
}

bool command_client::write_words(uint32_t board_address, const std::vector<uint32_t> &words)
{
    // The range is checked as a whole before the first write, so a block that does not fit changes
    // nothing. A write that fails later leaves the words before it in place.
    auto off = offset_of(board_address, uint32_t(words.size() * 4));
    if (!off)
        return false;
    for (size_t i = 0; i < words.size(); i++)
        if (!l_.write32(*off + uint32_t(4 * i), words[i]))
            return false;
    return true;
}

bool command_client::write_bytes(uint32_t board_address, const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    // The first byte goes into the top of its word, matching the link's big-endian words: 11 22 33
    // 44 55 (hex) becomes 0x11223344 and 0x55000000.
    for (size_t i = 0; i < bytes.size(); i++)
        words[i / 4] |= uint32_t(bytes[i]) << (24 - 8 * (i % 4));
    if (bytes.size() % 4) {
        // Keep the bytes behind the last one.
        auto off = offset_of(board_address, uint32_t(words.size() * 4));
        auto old = off ? word(*off + uint32_t(4 * (words.size() - 1))) : std::nullopt;
        if (!old)
            return false;
        // With 5 bytes the remainder is 1, so the mask is 0x00FFFFFF and the last word keeps its
        // three lower bytes from memory. They are read and written back, so a change made to them
        // in between is lost.
        uint32_t keep = 0xFFFFFFFFu >> (8 * (bytes.size() % 4));
        words.back() |= *old & keep;
    }
    return write_words(board_address, words);
}

bool command_client::read_bytes(uint32_t board_address, void *dst, uint32_t length) const
{
    auto off = offset_of(board_address, length);
    return off && l_.read(*off, dst, length);
}

std::optional<command_answer> command_client::answered(const command &k, uint32_t index, bool ex,
                                                       const std::function<void()> &step, int timeout_ms)
{
    // Cleared before the command is queued, so an old answer cannot be taken for the new one. In
    // the acknowledge form ready() must have succeeded earlier: clear_ack() fails without it, and
    // send(), which would call it, comes only afterwards.
    if (!(ex ? write_words(index, {0}) : clear_ack(index))) {
        problem_ = "the answer word lies outside host-visible memory";
        return std::nullopt;
    }
    if (!execute(k, step, timeout_ms))
        return std::nullopt;
    std::optional<uint32_t> a = ex ? (offset_of(index, 4) ? word(*offset_of(index, 4)) : std::nullopt) : ack(index);
    if (!a)
        return std::nullopt;
    // The upper half is signed: 0x00050001 gives code 5 and low 1, while 0xFFFF0001 gives code -1.
    return decode_answer(*a);
}

std::optional<command_answer> command_client::add_program(uint32_t service, const std::vector<uint8_t> &program,
                                                          uint32_t scratch, uint32_t ack_index,
                                                          const std::function<void()> &step, int timeout_ms)
{
    // The program must be in place before the command that points to it is queued, as the image
    // may take that command at once. The scratch area must then stay untouched until the command
    // is done or withdrawn.
    if (!write_bytes(scratch, program)) {
        problem_ = "the program does not fit into host memory at the given address";
        return std::nullopt;
    }
    return answered({ADD_SERVICE_TABLE, 0, scratch, uint32_t(program.size()), ack_index, service}, ack_index, false,
                    step, timeout_ms);
}

std::optional<command_answer> command_client::remove_program(uint32_t service, uint32_t slot, uint32_t ack_index,
                                                             const std::function<void()> &step, int timeout_ms)
{
    // Here word a carries the slot to remove instead of an address, and the size word is 0. If the
    // wait fails the result is empty, and withdrawn() tells whether the command can still take
    // effect.
    return answered({REMOVE_SERVICE_TABLE, 0, slot, 0, ack_index, service}, ack_index, false, step, timeout_ms);
}

std::optional<command_answer> command_client::add_program_answered_at(uint32_t service,
                                                                      const std::vector<uint8_t> &program,
                                                                      uint32_t scratch, uint32_t answer,
                                                                      const std::function<void()> &step,
                                                                      int timeout_ms)
{
    if (!write_bytes(scratch, program)) {
        problem_ = "the program does not fit into host memory at the given address";
        return std::nullopt;
    }
    // Word c holds the answer's board address instead of an acknowledge index, and the true flag
    // makes answered() clear and read that address.
    return answered({ADD_SERVICE_TABLE_EX, 0, scratch, uint32_t(program.size()), answer, service}, answer, true, step,
                    timeout_ms);
}

std::optional<command_answer> command_client::remove_program_answered_at(uint32_t service, uint32_t slot,
                                                                         uint32_t answer,
                                                                         const std::function<void()> &step,
                                                                         int timeout_ms)
{
    return answered({REMOVE_SERVICE_TABLE_EX, 0, slot, 0, answer, service}, answer, true, step, timeout_ms);
}

}  // namespace hostlink
