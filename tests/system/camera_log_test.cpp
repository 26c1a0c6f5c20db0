// A camera log through the whole image: the candump log replayed into the
// simulated CAN FD module, read by the back end, the channel API and the
// blockset's client, found and decoded by the message block into the model's
// block outputs. Every frame of the log is held, port by port and bit for
// bit, against the table-driven reference decoder.
#include <deque>
#include <string>

#include "frame/cfg.h"
#include "frame/idt.h"
#include "image_boot_fixture.h"
#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"
#include "platform/canfd_frames.h"
#include "platform/canfd_module.h"
#include "tests/model/camera_state.h"

namespace {

void no_report(const char *, unsigned, const char *) {}

class CameraLogTest : public ImageBootTest {
protected:
    board::canfd_log_reader *replay = nullptr;
    board::canfd_module_state *mod = nullptr;
    // The log's frames per table index, oldest first: what the message block
    // must decode next for each message.
    std::deque<board::canfd_frame> expected[CAMERA_MESSAGES];
    size_t frames = 0;
    OutputPortRecord model_ports[CAMERA_PORTS] = {};

    void before_boot() override
    {
        mod = board::canfd_module_at(zk7310_slot_module_address(zk7310_cfg_block()->__cfg_io_config, 0));
        ASSERT_NE(mod, nullptr);
        read_expectations();
        camera_bind_ports(model_ports, CameraGroups{Aurelia_M3_B.real, Aurelia_M3_B.uint32, Aurelia_M3_B.uint16,
                                                    Aurelia_M3_B.uint8, Aurelia_M3_B.int8, Aurelia_M3_B.boolean});
    }
    void TearDown() override
    {
        ImageBootTest::TearDown();
        board::canfd_log_close(replay);
    }

    void read_expectations()
    {
        board::canfd_log_reader *r = board::canfd_log_open(CAMERA_SAMPLE_LOG, no_report);
        ASSERT_NE(r, nullptr);
        board::canfd_source src = board::canfd_log_source(r);
        board::canfd_frame f;
        while (src.next(src.ctx, &f)) {
            const CameraMessage *m = nullptr;
            for (const CameraMessage &c : camera_messages)
                if (static_cast<uint32_t>(c.id) == f.id)
                    m = &c;
            ASSERT_NE(m, nullptr) << "identifier " << f.id;
            expected[m->index].push_back(f);
            ++frames;
        }
        board::canfd_log_close(r);
    }

    // Up to the next base step (other events of the board, such as the module's
    // frame arrivals, come in between), then a background pass.
    static void step()
    {
        const double steps = *pYmi_TIMERA_TCnt;
        for (int e = 0; e < 1000 && *pYmi_TIMERA_TCnt == steps; ++e) {
            board::time_advance(board::next_event_clock() - board::device_clock());
            board::cpu_interrupt_point();
        }
        ymi_background_pass();
    }

    // The ports of message `m` as the reference decoder writes them for the
    // frame `f`, computed aside: the decoder's global state is put back after.
    static std::vector<uint64_T> reference_ports(const CameraMessage &m, const board::canfd_frame &f)
    {
        static CameraOutputs aside;
        const CameraState saved = CameraState::capture(aside);
        MsgData d{};
        d.identifier = f.id;
        d.length = f.len;
        d.format = CAMERA_FORMAT;
        std::memcpy(d.data, f.data, sizeof d.data);
        d.dataPtr = d.data;
        camera_reference_decode(m, &d, 0, &aside.S);
        std::vector<uint64_T> out;
        for (unsigned j = 0; j < m.count; ++j)
            out.push_back(aside.port_bits(m.first_port + static_cast<int>(j)));
        saved.restore(aside);
        return out;
    }
};

TEST_F(CameraLogTest, EveryFrameOfTheLogReachesTheBlockOutputsAsTheReferenceDecodesIt)
{
    ASSERT_EQ(frames, 60u * CAMERA_MESSAGES);
    // The log plays from the step in which the message block reads the channel:
    // frames before it would only overflow the module's receive buffer.
    auto receiving = [] {
        return CanPK_channel && CanPK_channel->started && CANPKCAN_GEIN != 0 && CANPK_CTL_SETUP_ZOZO_ID == 1;
    };
    for (int s = 0; s < 400 && !receiving(); ++s)
        step();
    ASSERT_TRUE(receiving()) << "the blockset never set the channel up";
    step();
    replay = board::canfd_log_open(CAMERA_SAMPLE_LOG, no_report);
    ASSERT_NE(replay, nullptr) << CAMERA_SAMPLE_LOG;
    board::canfd_module_set_source(mod, board::canfd_log_source(replay));
    size_t checked = 0;
    // 3 s of log from the moment the channel receives, with room to start.
    for (int s = 0; s < 1000 && checked < frames; ++s) {
        step();
        for (const CameraMessage &m : camera_messages) {
            if (!CANPKCAN_RXsta[m.index])
                continue;
            ASSERT_FALSE(expected[m.index].empty()) << m.name << ": more frames decoded than the log holds";
            const std::vector<uint64_T> want = reference_ports(m, expected[m.index].front());
            expected[m.index].pop_front();
            for (unsigned j = 0; j < m.count; ++j) {
                const int p = m.first_port + static_cast<int>(j);
                ASSERT_EQ(camera_value_bits(camera_ports[p].type, model_ports[p].signalAddress), want[j])
                    << m.name << " signal " << j + 1 << " (port " << p << "), frame " << checked;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, frames) << "every frame of the log decoded once";
    EXPECT_EQ(mod->frames_dropped, 0u);
}

}  // namespace
