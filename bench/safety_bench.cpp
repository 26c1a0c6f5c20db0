// What the safety supervision adds to one background pass: a 4096-byte piece
// of the ROM checksum, and the watchdog and challenge-response services with
// their hardware models.

#include <benchmark/benchmark.h>

#include <vector>

#include "frame/boot_fixture.h"
#include "frame/crm.h"
#include "frame/fsm.h"
#include "frame/heap.h"
#include "frame/safety_words.h"
#include "frame/timebase.h"
#include "frame/wdg.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/crm_model.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/wdg_model.h"
#include "support/board_up.h"

namespace {

void safety_board_up()
{
    board::io_reset();
    boot_firmware_fixture fw;
    fw.system_pld_fw = {1, 6, 0, 0};
    board_up({.reset = true, .messages = false, .host_services = false}, fw);
    board::wdg_model_install();
    board::crm_model_install();
}

void BM_FseCrcPiece(benchmark::State &state)
{
    std::vector<uint8_t> piece(FSE_ROM_PIECE, 0xA5);
    uint32_t crc = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(crc = zk7310_fse_crc32_calculate(piece.data(), FSE_ROM_PIECE, crc));
    state.SetBytesProcessed(int64_t(state.iterations()) * FSE_ROM_PIECE);
}
BENCHMARK(BM_FseCrcPiece);

// One pass of both services, the watchdog watching `tasks` tasks that all
// report in time; 1 ms of virtual time between passes.
void BM_SupervisionPass(benchmark::State &state)
{
    safety_board_up();
    zk7310_wd_init(2, 0.1);
    std::vector<int> ids;
    for (int i = 0; i < state.range(0); i++)
        ids.push_back(zk7310_wd_task_monitoring_init("task", 1, nullptr, 0.05));
    zk7310_crm_init();
    zk7310_crm_monitoring_start(CRM_START_KEY);
    const uint64_t ms = board::time_rate() / 1000;
    for (auto _ : state) {
        board::cpu_spend(ms);
        for (int id : ids) {
            zk7310_wd_task_retrigger_arm(id, WD_TASK_RETRIGGER_KEY);
            zk7310_wd_task_retrigger_perform(id);
        }
        benchmark::DoNotOptimize(zk7310_wd_service());
        benchmark::DoNotOptimize(zk7310_crm_service());
    }
    state.SetItemsProcessed(state.iterations());
    if (CrmGeneralAdmin.sv_errors || WdGeneralAdmin.state != WD_STATE_ON)
        state.SkipWithError("the supervision failed during the benchmark");
}
BENCHMARK(BM_SupervisionPass)->Arg(0)->Arg(30);

}  // namespace
