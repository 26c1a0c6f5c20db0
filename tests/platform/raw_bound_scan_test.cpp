// A bound or wait in board code decides on the board's counted time
// (device_clock_passed, poll_until): a raw clock difference counts a hold of
// the host as board time and ends a wait early or times out falsely. Two scans
// of the board's sources keep it so. The road scan finds every raw read of a
// clock (the time base, the device clock, the host's clocks, and the board's
// own helpers that hand a reading on) in whatever shape, by the function it
// lies in (found by its braces): each function that reads is listed with its
// reason and its number of reads, so a read anywhere else, or one more in a
// listed function, fails. The bound scan reads whole statements (a
// comparison wrapped over lines is one) and looks for raw clock differences
// and comparisons, also through what carries a reading on (a variable given
// one by `=` or a `( )`/`{ }` initialiser, a stamp or array a read fills in,
// a lambda, a helper that returns one); each one left is a time stamp or
// measurement listed with its reason, and each entry stands for exactly one
// statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct raw_bound_allowed {
    const char *file;
    const char *text;  // a piece of the line
    const char *why;
    unsigned lines = 1;  // the lines it stands for
};

const raw_bound_allowed raw_bound_allowed_sites[] = {
    {"can/zkcanfd7310.cpp", "tb_read_lower() - start_lower", "a measurement (the PLL's frequency)"},
    {"can/zkpll_ics307.cpp", "zkcanfd7310_seconds_since(t0) - zkcanfd7310_seconds_since(t1)", "the same measurement"},
    {"can/zkpll_ics307.cpp", "seconds > 0.0 ?", "the same measurement"},
    {"can/zkcancore2.cpp", "ZkCanCore2_decodeToFloat64(w) - now", "a clock offset"},
    {"frame/intlock.h", "zk_int_lock_time(status) - hblib_int_disable_start_time", "a measured lock time"},
    {"kernel/rud_it.cpp", "lead < least_lead", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "lead - k_periods", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "deadline - elapsed", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "en.interval - e,", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "en.deadline - e,", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&now, &h->activation_time) <=", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&t, &h->activation_time) < 1.0", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&t, &h->activation_time) <=", "where a timer event goes, no wait"},
    {"kernel/timesync.cpp", "now - *g_ZkTimeSync.currentTime", "a clock offset"},
    {"kernel/timesync.cpp", "m.lastSync + m.period < now", "the time sync's period, on the time of day"},
    {"testrun/stepping.cpp", "zkqsx_pre_comp_exec_time", "a measured execution time"},
    {"testrun/stepping.cpp", "zkqsx_post_comp_exec_time", "a measured execution time"},
    {"testrun/rs232lib.cpp", "Time consumed by zkser_init", "a measured time, printed"},
    {"platform/io.h", "device_clock_seen() >= *d.plain_until", "a device window's validity"},
    // Bounds still raw, each left for a reason of its own:
    {"testrun/port_time.cpp", "timebase_ticks() - start", "the test runtime's own wait"},
    {"testrun/port_time.cpp", "elapsed >= seconds", "the test runtime's own wait"},
    {"testrun/port_time.cpp", "(seconds - elapsed)", "the test runtime's own wait"},
    // On time stamps of the raw clock, not yet moved to the counted time:
    {"daq/daq_bg.cpp", "now - bg.slot_start >= TIME_SLOT", "not yet moved"},
    {"daq/daq_bg.cpp", "now - t0 > LIST_SLICE", "not yet moved"},
    {"frame/stdsvc.cpp", "double(now - stamp)", "not yet moved"},
    {"frame/wdg.cpp", "zk7310_timebase_low_read() - start", "not yet moved"},
    {"can/zkcanmsgsrv.cpp", "hw_now > node->timeoutStart + timeout", "not yet moved"},
    // Rates and caches on the hardware time, no wait:
    {"can/zkcanmsgsrv.cpp", "hw_now < node->dueHwTime", "a transmit time still ahead"},
    {"can/zkcanboard.cpp", "last_service_time + 0.001 > t", "the service's 1 ms period"},
    {"can/zkcancore2.cpp", "t - c->trcvReadTime <= 0.01", "a transceiver state read 10 ms ago is reused"},
    {"can/zkcancore2.cpp", "t - c->wupReadTime <= 0.01", "a wake-up state read 10 ms ago is reused"},
    {"can/can_tp1_backend_run.cpp", "s.lastBusStateRequest + s.busStatePeriod < now", "a service request's period"},
    {"can/can_tp1_backend_run.cpp", "s.lastStatRequest + s.statPeriod < now", "a service request's period"},
    {"io/can_tp1_svc.cpp", "now - last > 0.01", "a partial-networking request at most every 10 ms"},
    {"ecutbm/posal.cpp", "now_ns() - TmMeasurementStart", "a measured duration"},
    // named as a reading elsewhere in its file
    {"can/zkcancore2.cpp", "for (uint32_t t = 0; t < ZKCAN_TRANSCEIVERS; ++t)", "a loop counter"},
};

// What reads one of the host's clocks or counters as it is.
const char *const host_clock_reads[] = {
    "clock_gettime", "gettimeofday", "timespec_get", "steady_clock",  "system_clock",
    "high_resolution_clock", "utc_clock", "tai_clock", "gps_clock", "file_clock",
    "__rdtsc", "__rdtscp", "__builtin_ia32_rdtsc", "__builtin_readcyclecounter", "__builtin_ppc_get_timebase",
    "getrusage", "time", "clock", "times", "syscall",
};
// Of those, names that count only as a call or named with std:: (a local
// variable `time` is none).
const std::set<std::string> host_calls_only = {"time", "clock", "times", "syscall"};

// What reads a clock as it is: the board's time base, decrementer and device
// clock, the board core's host clock and count, and the host's clocks. Every
// mention counts, called or handed on as a pointer.
const char *const board_clock_reads[] = {
    "device_clock",  "device_clock_seen", "tb_read",  "tb_read_lower", "tb_read_lower_seen",
    "tb_read_upper", "tb_read_held",      "tb_now",   "tb_look",       "dec_read",
    "host_clock_ns", "host_count",        "counted_host_count",
};

// yes: the function hands a raw reading on (returns one, fills one in), so
// every mention of it is a raw read too
enum class hands_on { no, yes };

struct raw_read_allowed {
    const char *file;
    const char *function;  // "#NAME": the macro NAME
    unsigned reads;        // how many raw reads it holds
    const char *why;
    hands_on road = hands_on::no;
};

// Every function of board code that reads a clock raw.
const raw_read_allowed raw_read_sites[] = {
    {"app/image.cpp", "deadline_passed", 1, "the host's seconds since the signal, said in the last line"},
    {"app/image.cpp", "monotonic_ns", 1, "the host's clock for the image's own pacing", hands_on::yes},
    {"app/image.cpp", "on_signal", 1, "the first signal's time on the host's clock, for the last line"},
    {"app/image.cpp", "say_host_stalls", 1, "when the host's holds were said"},
    {"can/can_tp1_backend.cpp", "ZkCanChTp1_apply", 1, "a service request's first period"},
    {"can/can_tp1_backend.cpp", "ZkCanChTp1_applyBusStat", 1, "a service request's first period"},
    {"can/can_tp1_backend_run.cpp", "ZkCanChTp1_start", 1, "a service request's first period"},
    {"can/can_tp1_backend_run.cpp", "ZkCanChTp1_update", 2, "service request periods"},
    {"can/can_tp1_backend_run.cpp", "statistics_report", 1, "a time stamp"},
    {"can/zkcanboard.cpp", "ZkCanBoard_service", 1, "the service's 1 ms period"},
    {"can/zkcancore2.cpp", "ZkCanCore2_getTrcvState", 1, "a rate or cache on the hardware time, no wait"},
    {"can/zkcancore2.cpp", "ZkCanCore2_getTrcvWakeupState", 1, "a rate or cache on the hardware time, no wait"},
    {"can/zkcancore2.cpp", "ZkCanCore2_signalBusStatEvent", 1, "an event's time stamp"},
    {"can/zkcancore2.cpp", "ZkCanCore2_synchTime", 1, "a clock offset"},
    {"can/zkcanfd7310.cpp", "zkcanfd7310_seconds_since", 1, "a measurement's span", hands_on::yes},
    {"can/zkcanmsgsrv.cpp", "ZkCanMsgSrv_updateTxItem", 1, "a time stamp"},
    {"can/zkcanmsgsrv.cpp", "getCurrentHwTime", 1, "the hardware time", hands_on::yes},
    {"can/zkcanmsgsrv.cpp", "getCurrentTime", 1, "the model time", hands_on::yes},
    {"can/zkcanmsgsrv.cpp", "scan_list", 2, "a transmit time and a message time-out, not yet moved"},
    {"can/zkpll_ics307.cpp", "ZkPll_ICS307_getMeasuredFrequency", 3, "a measurement (the PLL's frequency)", hands_on::yes},
    {"daq/daq_bg.cpp", "_ZkDaq_Background", 2, "not yet moved"},
    {"daq/daq_bg.cpp", "process_list", 2, "not yet moved"},
    {"daq/daq_fg.cpp", "_ZkDaq_Service", 1, "a time stamp"},
    {"daq/daq_list.cpp", "ZkDaq_StopAllLists", 1, "a time stamp"},
    {"daq/daq_ops.cpp", "ZkDaq_GetCurrentSimTime", 1, "the simulation time", hands_on::yes},
    {"daq/daq_ops.cpp", "ZkDaq_GetTimeStamp", 1, "a time stamp", hands_on::yes},
    {"daq/daq_ring.cpp", "ZkDaq_ListBufferWrite", 1, "a time stamp"},
    {"daq/daq_sstub.cpp", "get_current_sim_time", 1, "the simulation time answered to the host"},
    {"daq/daq_sstub.cpp", "get_time_stamp", 1, "a time stamp answered to the host"},
    {"ecutbm/api.cpp", "ZkEcuTbM_getCurrentHwTime", 1, "the hardware time handed to the user"},
    {"ecutbm/api.cpp", "ZkEcuTbM_getOrbalinkTime2", 1, "the hardware reference clock handed to the user"},
    {"ecutbm/data.cpp", "getOrbalinkTime", 1, "the hardware reference clock", hands_on::yes},
    {"ecutbm/posal.cpp", "GetCurrentHwTimePosAl", 1, "the hardware time", hands_on::yes},
    {"ecutbm/posal.cpp", "GetCurrentHwTimePosImpl", 1, "the hardware time", hands_on::yes},
    {"ecutbm/posal.cpp", "GetHardwareReferenceClockPosAl", 1, "the hardware reference clock", hands_on::yes},
    {"ecutbm/posal.cpp", "GetHardwareReferenceClockPosImpl", 1, "the hardware reference clock", hands_on::yes},
    {"ecutbm/posal.cpp", "GetOrbalinkTime2PosAl", 1, "the hardware reference clock", hands_on::yes},
    {"ecutbm/posal.cpp", "GetOrbalinkTime2PosImpl", 1, "the hardware reference clock", hands_on::yes},
    {"ecutbm/posal.cpp", "endTmMeasurementPosAl", 1, "a measured duration", hands_on::yes},
    {"ecutbm/posal.cpp", "endTmMeasurementPosImpl", 1, "a measured duration", hands_on::yes},
    {"ecutbm/posal.cpp", "now_ns", 1, "a measured duration's stamps", hands_on::yes},
    {"ecutbm/posal.cpp", "startTmMeasurementPosImpl", 1, "a measured duration's start"},
    {"ecutbm/sync.cpp", "getSynchronizedTime", 1, "the synchronised time"},
    {"ecutbm/sync.cpp", "getSynchronizedTimeForBusSetGlobalTime", 1, "the synchronised time"},
    {"ecutbm/sync.cpp", "getTimeBaseStatus", 1, "a time base's sync loss, on the hardware reference clock"},
    {"ecutbm/sync.cpp", "setCalculationDefaults", 1, "a time stamp"},
    {"ecutbm/sync.cpp", "setNewSynchronizedTime", 1, "a time stamp"},
    {"ecutbm/tmeas.cpp", "endTmMeasurement", 1, "a measured duration"},
    {"flash/zkflrec.cpp", "zkflrec_elapsed", 1, "a record's time since the start", hands_on::yes},
    {"flash/zkflrec.cpp", "zkflrec_initialize", 1, "the recorder's start"},
    {"flash/zkflrec.cpp", "zkflrec_now", 1, "a record's time stamp", hands_on::yes},
    {"flash/zkflrec.cpp", "zkflrec_write", 1, "a record's time stamp"},
    {"flash/zkflrec_usb.cpp", "zkflrec_usb_initialize", 1, "a time stamp"},
    {"flash/zkflrec_usb.cpp", "zkflrec_usb_shutdown_finalize", 1, "a time-out decided by device_clock_span_passed"},
    {"flash/zkflrec_usb.cpp", "zkflrec_usb_shutdown_initiate", 1, "the shut-down's start"},
    {"flash/zkflrec_usb.cpp", "zkflrec_usb_write", 1, "a record's time stamp"},
    {"frame/crm.cpp", "zk7310_crm_init", 1, "a time stamp"},
    {"frame/crm.cpp", "zk7310_crm_service", 1, "the units' check, decided by device_clock_span_passed"},
    {"frame/crm.cpp", "zk7310_crm_unit_init", 1, "a time stamp"},
    {"frame/crm.cpp", "zk7310_crm_units_timestamp_touch", 1, "a time stamp"},
    {"frame/intlock.h", "zk_int_lock", 1, "a lock's start"},
    {"frame/intlock.h", "zk_int_lock_time", 2, "a lock's time stamps", hands_on::yes},
    {"frame/intlock.h", "zk_int_unlock", 1, "a measured lock time"},
    {"frame/stdsvc.cpp", "hblib_rate_limited_background_services", 1, "not yet moved"},
    {"frame/timebase.cpp", "zk7310_decrementer_read", 1, "the decrementer in seconds", hands_on::yes},
    {"frame/timebase.cpp", "zk7310_timebase_fltread", 1, "the time base in seconds", hands_on::yes},
    {"frame/timebase.cpp", "zk7310_timebase_low_read", 1, "the time base's lower word", hands_on::yes},
    {"frame/timebase.cpp", "zk7310_timebase_read", 3, "the time base by words", hands_on::yes},
    {"frame/wdg.cpp", "check_tasks", 1, "a task's expiry time, reported"},
    {"frame/wdg.cpp", "stamp_now", 1, "a task's time stamp"},
    {"frame/wdg.cpp", "zk7310_wd_hw_wdt_test", 2, "not yet moved"},
    {"frame/wdg.cpp", "zk7310_wd_service", 2, "the watchdog's last service"},
    {"frame/wdg.cpp", "zk7310_wd_task_timer_check", 1, "the task timers' check, decided by device_clock_span_passed"},
    {"host/cmdsrv.cpp", "ZKCMD_GetFRTimeStruct", 1, "the FlexRay time answered to the host"},
    {"host/cmdsrv.cpp", "ZKCMD_GetTimeStamp", 1, "a time stamp answered to the host"},
    {"host/hsvc.cpp", "hsvc_service_interpreter", 1, "the host service's hard time"},
    {"host/msg.cpp", "echo", 1, "a message's time stamp, printed"},
    {"host/msg.cpp", "msg_set", 1, "a message's time stamp"},
    {"host/msg.cpp", "msg_time_read", 2, "a message's time stamp", hands_on::yes},
    {"host/rpc.cpp", "host_seconds", 1, "the host's whole seconds, for an RPC's wait for the tool on the host",
     hands_on::yes},
    {"host/rpc.cpp", "passed", 1, "an RPC's time-out: the host's whole seconds (its attempts bound it too)"},
    {"host/rpc.cpp", "struct rpc_deadline", 1, "an RPC's start on the host's clock"},
    {"io/can_tp1_rx.cpp", "can_tp1_timer_synch", 1, "a clock offset"},
    {"io/can_tp1_svc.cpp", "now_seconds", 1, "the hardware time", hands_on::yes},
    {"io/can_tp1_svc.cpp", "pn_state", 1, "a partial-networking request at most every 10 ms"},
    {"io/zkbrcu_diag.cpp", "alive_seconds_since", 1, "a span to a stamp, for device_clock_span_passed", hands_on::yes},
    {"io/zkbrcu_diag.cpp", "zkbrcu_diag_alive_read", 4, "the alive time-out's start, and its checks by device_clock_span_passed"},
    {"io/zkbrcu_run.cpp", "seconds_since", 1, "a span to a stamp, for device_clock_span_passed", hands_on::yes},
    {"io/zkbrcu_run.cpp", "zkbrcu_cpu_load_read", 4, "the CPU load's time stamp, and its 8 s check by device_clock_span_passed"},
    {"io/zkfr_time.cpp", "sync_step", 1, "a time stamp"},
    {"io/zkfr_time.cpp", "zkflexray_timestruct_get", 1, "the FlexRay time structure", hands_on::yes},
    {"kernel/elog.cpp", "elog_write_event", 1, "an event's time stamp"},
    {"start/entry.cpp", "dec_int", 1, "the decrementer's reload, keeping the period's phase; no wait"},
    {"kernel/rud_idle.cpp", "rud_leave_idle_mode", 1, "a time stamp"},
    {"kernel/rud_it.cpp", "handler", 5, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "now_fast", 1, "the timer events' now", hands_on::yes},
    {"kernel/rud_it.cpp", "rud_interval_enable_fcn", 1, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "rud_it_event_status", 1, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "rud_it_task_register_abs", 1, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "rud_it_task_register_rel", 1, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "rud_it_tt_register_rel", 1, "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "unlink_event", 1, "where a timer event goes, no wait"},
    {"kernel/rud_sched.cpp", "activate", 1, "a task's trigger time"},
    {"kernel/rud_sched.cpp", "rud_read_system_timer", 1, "the system timer", hands_on::yes},
    {"kernel/rud_sched.cpp", "run_task", 1, "a task's end, measured"},
    {"kernel/timesync.cpp", "ZkTimeSync_baserate", 1, "the time sync's step"},
    {"kernel/timesync.cpp", "ZkTimeSync_simstateRun", 1, "the time sync's start"},
    {"kernel/timesync.cpp", "ZkTimeSync_syncModules", 1, "a clock offset"},
    {"kernel/ts.cpp", "read_consistent", 3, "the time stamps' time base", hands_on::yes},
    {"kernel/ts.cpp", "ts_reset", 1, "the time dropped by a reset, kept"},
    {"kernel/ts.cpp", "ts_time_read", 1, "the time stamps' time in seconds", hands_on::yes},
    {"kernel/ts.cpp", "ts_timestamp_read", 1, "a time stamp", hands_on::yes},
    {"kernel/ts.cpp", "ts_timestamp_read_fast", 1, "a time stamp", hands_on::yes},
    {"platform/io.h", "io_image_current", 1, "a device window's validity"},
    {"platform/memory.cpp", "write_instance_record", 1, "the date of an instance record"},
    {"testrun/command_server.cpp", "serve", 1, "a stamp for zkqsx_host_clock_passed"},
    {"testrun/command_server.cpp", "zkqsx_access_board_1_svc", 1, "a stamp for zkqsx_host_clock_passed"},
    {"testrun/command_server.cpp", "zkqsx_create_sequence_1_svc", 1, "a stamp for zkqsx_host_clock_passed"},
    {"testrun/datastream_replay.cpp", "zkqsx_datastream_fill_pipe", 1, "a stamp for zkqsx_host_clock_passed"},
    {"testrun/datastream_replay.cpp", "zkqsx_datastream_wait_buffer_filling", 2, "stamps for zkqsx_host_clock_passed"},
    {"testrun/file_receiver.cpp", "zkqsx_rpc_receive_file_state_machine", 2, "stamps for zkqsx_host_clock_passed"},
    {"testrun/hostcall.cpp", "zkqsx_process_hostcalls", 2, "a host call's time stamps"},
    {"testrun/overrun.cpp", "PyTestOverrun_Setup", 2, "the time slice's start"},
    {"testrun/overrun.cpp", "zkqsx_sample_begins", 1, "the end of the sequences' share of a sample"},
    {"testrun/port_time.cpp", "time_clock", 1, "the time handed to a sequence"},
    {"testrun/port_time.cpp", "time_time", 1, "the time handed to a sequence"},
    {"testrun/port_time.cpp", "timebase_ticks", 1, "the test runtime's own wait", hands_on::yes},
    {"testrun/port_time.cpp", "zkqsx_clock_passed", 1, "the counted rule on the test runtime's clock"},
    {"testrun/port_time.cpp", "zkqsx_clock_read", 1, "the test runtime's clock", hands_on::yes},
    {"testrun/port_time.cpp", "zkqsx_host_clock_passed", 1, "the rule for waits for a peer on the host"},
    {"testrun/port_time.cpp", "zkqsx_host_clock_read", 1, "the host's clock, for waits for a peer on the host",
     hands_on::yes},
    {"testrun/port_time.cpp", "zkqsx_sleep", 2, "the test runtime's own wait"},
    {"testrun/port_time.cpp", "zkqsx_time_read", 1, "the test runtime's time in seconds", hands_on::yes},
    {"testrun/rs232lib.cpp", "open_ex", 2, "a measured time, printed"},
    {"testrun/sequence_manager.cpp", "next_unimport", 1, "a stamp for zkqsx_clock_passed"},
    {"testrun/sequence_manager.cpp", "zkqsx_delete_sequence", 1, "a stamp for zkqsx_clock_passed"},
    {"testrun/sequence_manager.cpp", "zkqsx_sequence_initialize", 1, "a stamp for zkqsx_clock_passed"},
    {"testrun/stepping.cpp", "zkqsx_foreground_postcomputation", 2, "a measured execution time"},
    {"testrun/stepping.cpp", "zkqsx_foreground_precomputation", 2, "a measured execution time"},
    {"testrun/sysmodule.cpp", "sys_methods", 1, "the time handed to a sequence"},
    {"testrun/sysmodule.cpp", "ts_time_read", 1, "the time handed to a sequence"},
    {"testrun/zud.cpp", "hblib_zud_copy_and_handshake", 1, "a stamp for zkqsx_clock_passed"},
};

struct source_file {
    std::string name;                      // relative to the source root
    std::vector<std::string> raw_lines;    // as written
    std::vector<std::string> lines;        // comments and texts cut off
    std::vector<std::string> function_of_line;  // where the line's code lies ("" none)
    std::string code;                      // the whole file, comments and texts cut off
    std::vector<std::string> functions;    // their names ([0]: "", none)
    std::vector<uint32_t> function_at;     // the function at each offset of `code`
    const std::string &function(size_t at) const { return functions[function_at[at]]; }
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments and the insides of texts cut off, line breaks kept.
std::string code_of(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            for (i += 2; i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'); ++i)
                if (text[i] == '\n')
                    out += '\n';
            i += 2;
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !word_char(text[i - 1]))) {
            const size_t open = text.find('(', i);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t e = open == std::string::npos ? n : std::min(n, text.find(close, open));
            out += "\"\"";
            for (size_t k = i; k < e; ++k)
                if (text[k] == '\n')
                    out += '\n';
            i = e == n ? n : e + close.size();
        } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])) &&
                                               i + 1 < n && std::isxdigit(static_cast<unsigned char>(text[i + 1]))))) {
            // (a digit separator is no character)
            out += c;
            for (++i; i < n && text[i] != c && text[i] != '\n'; ++i)
                if (text[i] == '\\')
                    ++i;
            out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string word_before(const std::string &s, size_t e)
{
    while (e > 0 && !word_char(s[e - 1]) && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    size_t b = e;
    while (b > 0 && word_char(s[b - 1]))
        --b;
    return s.substr(b, e - b);
}

bool keyword(const std::string &w)
{
    static const std::set<std::string> k = {"if",       "while",  "for",     "switch",   "return",   "sizeof",
                                            "alignof",  "decltype", "__attribute__", "alignas", "catch",
                                            "noexcept", "static_assert", "throw", "case", "do", "else", "new",
                                            "delete", "co_return", "requires", "operator", "const", "constexpr"};
    return k.count(w) != 0;
}

// The name a block takes from `header`, the code since the last ; { or }
// before it: a function's or an initialised variable's; "" for a namespace,
// a class or any other scope.
std::string block_name(const std::string &header)
{
    static const std::regex scope(
        R"(^\s*(?:template\s*<[^{]*>\s*)?(?:(?:inline\s+)?namespace\b|class\b|struct\b|union\b|enum\b|extern\s*""))");
    if (std::regex_search(header, scope))
        return "";
    int depth = 0;
    for (size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        if (depth == 0 && c == '=' && (i + 1 >= header.size() || header[i + 1] != '=') &&
            (i == 0 || std::string("=!<>+-*/%&|^").find(header[i - 1]) == std::string::npos)) {
            size_t e = i;  // a variable's initialiser: its name, an array's without its size
            while (e > 0 && (std::isspace(static_cast<unsigned char>(header[e - 1])) || header[e - 1] == ']'))
                e = header[e - 1] == ']' ? header.rfind('[', e - 1) : e - 1;
            return word_before(header, e);
        }
        if (depth == 0 && c == '(') {
            const std::string w = word_before(header, i);
            if (!w.empty() && !keyword(w))
                return w;
        }
        depth += c == '(' || c == '[' ? 1 : c == ')' || c == ']' ? -1 : 0;
    }
    return word_before(header, header.size());  // a variable braced as it is declared
}

// A class's name ("struct NAME"), "" for a namespace or other scope.
std::string scope_name(const std::string &header)
{
    static const std::regex kind(R"(\b(class|struct|union|enum)\s+(?:class\s+)?(\w+))");
    std::smatch m;
    return std::regex_search(header, m, kind) ? m[1].str() + " " + m[2].str() : "";
}

// Finds the function of every piece of code by its braces: a one-line
// function is one of its own, and what a line holds is its function's
// whatever its shape.
void map_functions(source_file &f)
{
    const std::string &code = f.code;
    f.functions.assign(1, "");
    f.function_at.assign(code.size(), 0);
    auto named = [&f](const std::string &name) {
        if (name.empty())
            return uint32_t(0);  // a namespace
        f.functions.push_back(name);
        return uint32_t(f.functions.size() - 1);
    };
    struct open_block {
        uint32_t function;  // what its code belongs to
        bool scope;         // a namespace's, a class's: its blocks name their own
    };
    std::vector<open_block> blocks;
    size_t stmt = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        const uint32_t current = blocks.empty() ? 0 : blocks.back().function;
        const bool in_function = !blocks.empty() && !blocks.back().scope;
        if (i == 0 || code[i - 1] == '\n') {  // a preprocessor line (and its continuations) is code of its own
            size_t k = i;
            while (k < code.size() && (code[k] == ' ' || code[k] == '\t'))
                ++k;
            if (k < code.size() && code[k] == '#') {
                static const std::regex define(R"(^#\s*define\s+(\w+))");
                std::smatch m;
                const std::string line = code.substr(k, code.find('\n', k) - k);
                const uint32_t macro = named(std::regex_search(line, m, define) ? "#" + m[1].str() : "#");
                size_t e = k;
                while (e < code.size() && !(code[e] == '\n' && code[e - 1] != '\\'))
                    ++e;
                for (; i < e; ++i)
                    f.function_at[i] = macro;
                if (i < code.size())
                    f.function_at[i] = current;
                stmt = i + 1;
                continue;
            }
        }
        f.function_at[i] = current;
        if (code[i] == '{') {
            if (in_function) {
                blocks.push_back({current, false});
            } else {
                const std::string header = code.substr(stmt, i - stmt);
                const std::string name = block_name(header);
                blocks.push_back(name.empty() ? open_block{named(scope_name(header)), true} : open_block{named(name), false});
            }
            stmt = i + 1;
        } else if (code[i] == '}') {
            if (!blocks.empty())
                blocks.pop_back();
            stmt = i + 1;
        } else if (code[i] == ';') {
            stmt = i + 1;
        }
    }
    // a line is its code's last function's (a one-line function's own line too)
    size_t b = 0;
    for (size_t n = 0; n < f.raw_lines.size(); ++n) {
        const size_t e = std::min(code.find('\n', b), code.size());
        std::string last;
        for (size_t i = b; i < e; ++i)
            if (!std::isspace(static_cast<unsigned char>(code[i])) && !f.function(i).empty() &&
                f.function(i)[0] != '#')
                last = f.function(i);
        f.function_of_line.push_back(last);
        b = e + 1;
    }
}

source_file load_source(const std::string &name, const std::string &text)
{
    source_file f{name, {}, {}, {}, code_of(text), {}, {}};
    std::istringstream raw(text), code(f.code);
    // a raw span handed to the counted rule is what that rule takes
    static const std::regex handed(R"(device_clock_span_passed\((?:[^,()]|\([^()]*\))*,)");
    for (std::string line; std::getline(raw, line);)
        f.raw_lines.push_back(line);
    for (std::string line; std::getline(code, line);) {
        if (line.find("device_clock_span_passed(") != std::string::npos)
            line = std::regex_replace(line, handed, "device_clock_span_passed(span,");
        f.lines.push_back(line);
    }
    f.lines.resize(f.raw_lines.size());
    map_functions(f);
    return f;
}

struct raw_read {
    std::string function, name;
    size_t line;  // from 1
};

// Every mention of a name in `names` but its declaration (a type's name
// before it) and a using-declaration.
std::vector<raw_read> reads_in(const source_file &f, const std::set<std::string> &names)
{
    std::vector<raw_read> out;
    const std::string &code = f.code;
    size_t line = 1;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '\n')
            ++line;
        if (!word_char(code[i]) || (i > 0 && word_char(code[i - 1])))
            continue;
        size_t e = i;
        while (e < code.size() && word_char(code[e]))
            ++e;
        const std::string w = code.substr(i, e - i);
        const size_t after = code.find_first_not_of(" \t\n", e);
        const bool called = after != std::string::npos && code[after] == '(';
        const bool qualified = i > 1 && code[i - 1] == ':' && code[i - 2] == ':';
        // a system call reads a clock only by the clock's number
        static const std::regex clock_call(R"(^\(\s*(?:SYS_|__NR_)(?:clock_gettime|gettimeofday|time|times)\b)");
        if (w == "syscall" && !(called && std::regex_search(code.substr(after, 64), clock_call)))
            continue;
        if (names.count(w) != 0 && (host_calls_only.count(w) == 0 || called || qualified)) {
            // a type's name before it (its class's name too), pointer and
            // reference marks between; a member of some object is another's
            size_t p = i;
            while (p > 1 && code[p - 1] == ':' && code[p - 2] == ':') {
                p -= 2;
                while (p > 0 && word_char(code[p - 1]))
                    --p;
            }
            const bool member = (p > 0 && code[p - 1] == '.') || (p > 1 && code[p - 1] == '>' && code[p - 2] == '-');
            while (p > 0 && (std::isspace(static_cast<unsigned char>(code[p - 1])) || code[p - 1] == '*' ||
                             code[p - 1] == '&'))
                --p;
            const std::string type = word_before(code, p);
            const bool declared = member || (!type.empty() && word_char(code[p - 1]) && !keyword(type));
            const size_t stmt = code.find_last_of(";{}", i);
            const bool using_decl =
                code.compare(code.find_first_not_of(" \t\n", stmt == std::string::npos ? 0 : stmt + 1), 5, "using") == 0;
            if (!declared && !using_decl)
                out.push_back({f.function(i), w, line});
        }
        i = e - 1;
    }
    return out;
}

// The road scan over `files` with the list `sites`: what it finds wrong.
std::vector<std::string> scan_reads(const std::vector<source_file> &files, std::span<const raw_read_allowed> sites,
                                    bool board_clocks = true)
{
    std::set<std::string> names(std::begin(host_clock_reads), std::end(host_clock_reads));
    if (board_clocks)
        names.insert(std::begin(board_clock_reads), std::end(board_clock_reads));
    for (const raw_read_allowed &a : sites)
        if (a.road == hands_on::yes && a.function[0] != '#')
            names.insert(a.function);
        else if (a.road == hands_on::yes)
            names.insert(a.function + 1);
    std::vector<std::string> found;
    std::map<const raw_read_allowed *, unsigned> uses;
    for (const source_file &f : files) {
        std::map<std::string, std::vector<raw_read>> by_function;
        for (const raw_read &r : reads_in(f, names))
            by_function[r.function].push_back(r);
        for (const auto &[function, reads] : by_function) {
            const raw_read_allowed *allowed = nullptr;
            for (const raw_read_allowed &a : sites)
                if (f.name == a.file && function == a.function)
                    allowed = &a;
            uses[allowed] += unsigned(reads.size());
            if (allowed != nullptr && reads.size() == allowed->reads)
                continue;
            std::string what = f.name + ": " + (function.empty() ? "(outside any function)" : function) + ": " +
                               std::to_string(reads.size()) + " raw clock reads";
            if (allowed != nullptr)
                what += ", listed " + std::to_string(allowed->reads);
            for (const raw_read &r : reads)
                what += "\n    " + std::to_string(r.line) + ": " + r.name + "   " + f.raw_lines[r.line - 1];
            found.push_back(what);
        }
    }
    for (const raw_read_allowed &a : sites)
        if (uses[&a] == 0)
            found.push_back(std::string(a.file) + ": " + a.function + ": listed, but reads no clock (take it out)");
    return found;
}

// ---- the bound scan ----

// What reads a clock as it is, or gives the span between two readings.
const char *const clock_reads = "device_clock|device_clock_seen|tb_read|tb_read_lower|tb_read_lower_seen|"
                                "tb_read_upper|tb_read_held|tb_now|ts_time_read|zkqsx_time_read|"
                                "zk7310_timebase_fltread|zk7310_timebase_read|ts_timestamp_interval|ts_timestamp_read|"
                                "ts_timestamp_read_fast";

std::string alternatives(const std::set<std::string> &names)
{
    std::string r;
    for (const std::string &n : names)
        r += (r.empty() ? "" : "|") + n;
    return r;
}

// A name carries a clock reading if it is given one straight from a read (a
// variable, a lambda returning one, an array or record a read fills in), or
// if it is a function that returns one (straight or through such a name).
// Variables by the function they are given a reading in (file scope: "").
using carrier_vars = std::map<std::string, std::set<std::string>>;
void add_carriers(const source_file &f, const std::set<std::string> &clocks, carrier_vars &vars,
                  std::set<std::string> &funcs)
{
    static const std::regex filled(R"(\b(?:zk7310_timebase_read\s*\(|ts_timestamp_read(?:_fast)?\s*\(|clock_gettime\s*\([^,]*,)\s*&?(\w+)(?=\s*[,)]))");
    // built once for each set of clock names: the patterns are slow to build
    static std::map<std::string, std::pair<std::regex, std::regex>> built;
    const std::string names = alternatives(clocks);
    auto it = built.find(names);
    if (it == built.end()) {
        const std::string any = R"(\b(?:)" + names + R"()\s*\()";
        // given by `=`, or by a `( )` or `{ }` initialiser after a type
        it = built.try_emplace(names,
                               std::regex(R"((?:\b(\w+)\s*=|\b(?!return\b|else\b|case\b|throw\b|new\b|delete\b|do\b|goto\b)[\w:]+[>*&]*\s+[*&]?(\w+)\s*[({])\s*(?:\[[^\]]*\]\s*(?:\(\))?\s*\{\s*return\s+)?[^;=]*?)" + any),
                               std::regex(any)).first;
    }
    const std::regex &assigned = it->second.first, &reads = it->second.second;
    for (size_t n = 0; n < f.lines.size(); ++n) {
        const std::string &line = f.lines[n];
        std::smatch m;
        if (line.empty() || line.find('(') == std::string::npos)
            continue;
        bool mentioned = false;  // a cheap look first: the patterns are slow
        for (const std::string &c : clocks)
            mentioned = mentioned || line.find(c) != std::string::npos;
        if (!mentioned)
            continue;
        const std::string &function = f.function_of_line[n];
        if (std::regex_search(line, m, assigned))
            vars[function].insert(m[1].matched ? m[1] : m[2]);
        if (std::regex_search(line, m, filled))
            vars[function].insert(m[1]);
        if (!function.empty() && line.find("return") != std::string::npos && std::regex_search(line, reads))
            funcs.insert(function);
    }
    // a function that returns a name carrying a reading (a local)
    for (size_t n = 0; n < f.lines.size(); ++n) {
        const std::string &line = f.lines[n], &function = f.function_of_line[n];
        const size_t r = line.find("return");
        if (function.empty() || r == std::string::npos)
            continue;
        for (const std::string &v : vars[function]) {
            const size_t at = line.find(v, r);
            if (at != std::string::npos && !word_char(line[at - 1]) &&
                (at + v.size() == line.size() || !word_char(line[at + v.size()])))
                funcs.insert(function);
        }
    }
}

// A clock reading (or what carries one) on either side of a difference or
// comparison; a shift into a stream or a member access is none.
struct raw_bound_pattern {
    std::string name;
    std::regex left, right;
    explicit raw_bound_pattern(const std::string &n)
        : name(n),
          left(R"(\b)" + n +
               R"(\b(?:\s*\((?:[^()]|\([^()]*\))*\)[\s)]*|(?:\s*\[[^\]]*\])?(?:\s*(?:\.|->)\s*\w+)*\s*)(?:-(?![-=>])|<(?![<])|>(?![>])))"),
          right(R"((?:^|[^<>-])(?:<=?|>=?|-)\s*(?:\w+::)*)" + n + R"(\b)")
    {
    }
    bool in(const std::string &line) const
    {
        return line.find(name) != std::string::npos && (std::regex_search(line, left) || std::regex_search(line, right));
    }
};

// The file by whole statements instead of lines: a comparison wrapped over
// lines, or a stamp's initialiser on the next line, is one text. A statement
// ends at a `;` outside parentheses and at a block's brace (not at the braces
// of an initialiser); a preprocessor line is one of its own. `lines[k]`,
// `raw_lines[k]` and `function_of_line[k]` are the statement's, `first[k]`
// the index of its first line.
source_file statements_of(const source_file &f, std::vector<size_t> &first)
{
    static const std::set<std::string> before_block = {"else", "do", "try", "const", "override", "noexcept",
                                                       "mutable", "final"};
    source_file st;
    st.name = f.name;
    std::string code;
    size_t from = 0;
    int depth = 0;
    std::vector<bool> init_braces;  // per open brace: an initialiser's
    // the statement so far ends on line `n`; the next one begins at `next`
    const auto end = [&](size_t n, size_t next) {
        if (code.find_first_not_of(" \t") != std::string::npos) {
            std::string raw;
            for (size_t k = from; k <= n && k < f.raw_lines.size(); ++k)
                raw += (raw.empty() ? "" : " ") + f.raw_lines[k];
            st.lines.push_back(code);
            st.raw_lines.push_back(raw);
            st.function_of_line.push_back(f.function_of_line[from]);
            first.push_back(from);
        }
        code.clear();
        from = next;
    };
    for (size_t n = 0; n < f.lines.size(); ++n) {
        const std::string &line = f.lines[n];
        if (code.find_first_not_of(" \t") == std::string::npos)
            from = n;
        if (line.find_first_not_of(" \t") != std::string::npos && line[line.find_first_not_of(" \t")] == '#') {
            code += line;
            end(n, n + 1);
            continue;
        }
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '(')
                ++depth;
            else if (c == ')')
                depth = depth > 0 ? depth - 1 : 0;
            if (c == '{') {
                const std::string before = code.substr(0, code.find_last_not_of(" \t") + 1);
                const char last = before.empty() ? ';' : before.back();
                const bool block = depth == 0 && (last == ')' || last == ';' || last == '{' || last == '}' ||
                                                  before_block.count(word_before(before, before.size())) != 0 ||
                                                  std::regex_search(before, std::regex(R"(\b(?:namespace|struct|class|union|enum)\b)")));
                init_braces.push_back(!block);
                if (block) {
                    code += c;
                    end(n, n);
                    continue;
                }
            } else if (c == '}') {
                const bool init = !init_braces.empty() && init_braces.back();
                if (!init_braces.empty())
                    init_braces.pop_back();
                if (!init) {
                    end(n, n);
                    code += c;
                    end(n, n);
                    continue;
                }
            } else if (c == ';' && depth == 0) {
                code += c;
                end(n, n);
                continue;
            }
            code += c;
        }
        code += ' ';
    }
    end(f.lines.empty() ? 0 : f.lines.size() - 1, f.lines.size());
    return st;
}

// The bound scan over `files` with the list `sites`: what it finds wrong.
std::vector<std::string> scan_bounds(const std::vector<source_file> &file_lines, std::span<const raw_bound_allowed> sites)
{
    std::vector<source_file> files;
    std::vector<std::vector<size_t>> first_lines(file_lines.size());
    for (size_t k = 0; k < file_lines.size(); ++k)
        files.push_back(statements_of(file_lines[k], first_lines[k]));
    // helpers returning a clock reading count everywhere; variables in their file
    std::set<std::string> clocks;
    {
        const std::string all = clock_reads;
        for (size_t p = 0, q; p <= all.size(); p = q + 1) {
            q = all.find('|', p);
            q = q == std::string::npos ? all.size() : q;
            clocks.insert(all.substr(p, q - p));
        }
    }
    for (int round = 0; round < 2; ++round)
        for (const source_file &f : files) {
            carrier_vars vars;
            add_carriers(f, clocks, vars, clocks);
        }
    std::map<std::string, raw_bound_pattern> patterns;
    auto pattern = [&](const std::string &n) -> const raw_bound_pattern & {
        return patterns.try_emplace(n, n).first->second;
    };

    std::vector<std::string> found;
    std::map<const raw_bound_allowed *, unsigned> uses;
    for (size_t k = 0; k < files.size(); ++k) {
        const source_file &f = files[k];
        carrier_vars vars;
        std::set<std::string> funcs;
        add_carriers(f, clocks, vars, funcs);
        std::vector<const raw_bound_pattern *> file_patterns;
        for (const std::string &v : clocks)
            file_patterns.push_back(&pattern(v));
        // a variable counts in its whole file: a reading handed to a helper
        // keeps the parameter's name more often than not
        for (const auto &[function, names] : vars)
            for (const std::string &v : names)
                file_patterns.push_back(&pattern(v));
        for (size_t n = 0; n < f.lines.size(); ++n) {
            bool raw = false;
            for (const raw_bound_pattern *p : file_patterns)
                raw = raw || p->in(f.lines[n]);
            if (!raw)
                continue;
            const raw_bound_allowed *allowed = nullptr;
            for (const raw_bound_allowed &a : sites)
                if (f.name == a.file && f.raw_lines[n].find(a.text) != std::string::npos)
                    allowed = &a;
            if (allowed == nullptr || ++uses[allowed] > allowed->lines)
                found.push_back(f.name + ":" + std::to_string(first_lines[k][n] + 1) + ": " + f.raw_lines[n]);
        }
    }
    for (const raw_bound_allowed &a : sites)
        if (uses[&a] < a.lines)
            found.push_back(std::string(a.file) + ": allowed \"" + a.text + "\" is on fewer raw bounds (take it out)");
    return found;
}

source_file read_source(const std::filesystem::path &root, const std::string &name)
{
    std::ifstream in(root / name);
    std::stringstream text;
    text << in.rdbuf();
    return load_source(name, text.str());
}

// The board's sources: every folder of the source tree but those of the host's
// programs, tests and tools (a new folder of board code is scanned without a
// word), less the rule itself and the device models (a device's own time).
const std::vector<source_file> &board_sources()
{
    static const std::vector<source_file> files = [] {
        const std::filesystem::path root = ZK_SOURCE_DIR;
        static const std::set<std::string> not_board = {"bench", "cmake", "docs", "fuzz", "pctools",
                                                        "scripts", "sfun_host", "tests", "tools"};
        std::vector<source_file> out;
        for (const auto &d : std::filesystem::directory_iterator(root)) {
            const std::string dir = d.path().filename().string();
            if (!d.is_directory() || dir[0] == '.' || dir.rfind("build", 0) == 0 || not_board.count(dir) != 0)
                continue;
            for (const auto &e : std::filesystem::recursive_directory_iterator(d.path())) {
                const std::string ext = e.path().extension().string();
                if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                    continue;
                const std::string name = std::filesystem::relative(e.path(), root).generic_string();
                const std::string file = e.path().filename().string();
                if (name == "platform/cpu.h" || name == "platform/cpu.cpp" ||
                    (name.rfind("platform/", 0) == 0 &&
                     (file.find("_model.") != std::string::npos || file.find("_module.") != std::string::npos)))
                    continue;
                out.push_back(read_source(root, name));
            }
        }
        std::sort(out.begin(), out.end(), [](const source_file &a, const source_file &b) { return a.name < b.name; });
        return out;
    }();
    return files;
}

std::string joined(const std::vector<std::string> &found)
{
    std::string all;
    for (const std::string &f : found)
        all += f + "\n";
    return all;
}

TEST(RawBoundScan, EveryRawClockReadIsOnTheListedRoad)
{
    const std::vector<source_file> &files = board_sources();
    ASSERT_GT(files.size(), 100u) << "the sources were not found under " << ZK_SOURCE_DIR;
    // every folder of the image's code is scanned (the model's S-functions too)
    for (const char *dir : {"app/", "can/", "model/", "model/canpk/", "testrun/"})
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [dir](const source_file &f) {
            return f.name.rfind(dir, 0) == 0 && f.name.find('/', std::strlen(dir)) == std::string::npos;
        })) << dir << " is not scanned";
    const std::vector<std::string> found = scan_reads(files, raw_read_sites);
    EXPECT_TRUE(found.empty()) << "raw clock reads off the listed road (decide bounds with board::device_clock_passed "
                                  "or board::poll_until; list a time stamp or measurement with its reason):\n"
                               << joined(found);
}

// The board core reads the host's clocks and count only in the helpers that
// count each read (time_host_clock_reads; time_host_count_reads under the
// counted clock), so the checks of those counts see every read: one put
// straight into a look at the clock (a thread-time read there) is counted by
// none of them.
const raw_read_allowed core_reads[] = {
    {"platform/cpu.cpp", "mono_ns", 1, "the host's clock, counted"},
    {"platform/cpu.cpp", "thread_cpu_ns", 1, "the thread's time, counted"},
    {"platform/cpu.h", "host_count", 2, "the host processor's count, counted under the counted clock"},
};

TEST(RawBoundScan, TheBoardCoreReadsTheHostsClocksOnlyWhereTheReadsAreCounted)
{
    const std::filesystem::path root = ZK_SOURCE_DIR;
    const std::vector<source_file> core = {read_source(root, "platform/cpu.cpp"), read_source(root, "platform/cpu.h")};
    ASSERT_GT(core[0].lines.size(), 100u) << "the board core was not found under " << ZK_SOURCE_DIR;
    const std::vector<std::string> found = scan_reads(core, core_reads, false);
    EXPECT_TRUE(found.empty()) << "host clock reads off the counted helpers:\n" << joined(found);
    // a read of the thread's time straight in a look is found
    std::string text;
    for (const std::string &line : core[0].raw_lines)
        text += line + "\n";
    const std::string look = "uint64_t look() {";
    const size_t at = text.find(look);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + look.size(), " timespec t; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);");
    const std::vector<std::string> shown = scan_reads({load_source(core[0].name, text), core[1]}, core_reads, false);
    EXPECT_NE(joined(shown).find("platform/cpu.cpp: look: 1 raw clock reads"), std::string::npos) << joined(shown);
}

TEST(RawBoundScan, EveryBoundDecidesOnTheCountedClock)
{
    const std::vector<source_file> &files = board_sources();
    ASSERT_GT(files.size(), 100u) << "the sources were not found under " << ZK_SOURCE_DIR;
    const std::vector<std::string> found = scan_bounds(files, raw_bound_allowed_sites);
    EXPECT_TRUE(found.empty()) << "raw clock bounds (use board::device_clock_passed or board::poll_until):\n"
                               << joined(found);
}


// The scans on small sources: each shape of a raw bound is found, and the
// lists stay right whatever stands around a listed site.
const char *const snippet_base = R"(
#include "platform/cpu.h"
uint64_t timebase_ticks() { return board::tb_read() + 0; }
uint32_t zk7310_timebase_read(uint32_t tb[2])
{
    tb[0] = board::tb_read_upper();
    tb[1] = board::tb_read_lower();
    return tb[1];
}
void zkqsx_sleep(double seconds)
{
    const uint64_t start = timebase_ticks();
    while (double(timebase_ticks() - start) < seconds)
        board::cpu_idle(1);
}
)";

const raw_read_allowed snippet_reads[] = {
    {"testrun/snippet.cpp", "timebase_ticks", 1, "the wait's ticks", hands_on::yes},
    {"testrun/snippet.cpp", "zk7310_timebase_read", 2, "the time base by words", hands_on::yes},
    {"testrun/snippet.cpp", "zkqsx_sleep", 2, "the test runtime's own wait"},
};
const raw_bound_allowed snippet_bounds[] = {
    {"testrun/snippet.cpp", "timebase_ticks() - start", "the test runtime's own wait"},
};

TEST(RawBoundScan, EveryShapeOfARawReadIsFoundAndTheListsStayRight)
{
    const struct {
        const char *shape;
        const char *before, *after;  // code put before and after the listed sites
        const char *found;           // a piece of what the road scan reports; null: nothing
    } cases[] = {
        {"a stamp taken with braces", "",
         "bool braced(uint64_t n) { const uint64_t start{board::device_clock()}; return n > start; }", "braced"},
        {"a helper returning a read through a local", "",
         "uint64_t now_ticks()\n{\n    const uint64_t t = board::device_clock();\n    return t;\n}\n"
         "bool late(uint64_t s) { return now_ticks() - s > 10; }",
         "now_ticks"},
        {"a comparison over two lines", "",
         "void spin(uint64_t limit)\n{\n    while (board::device_clock()\n           < limit)\n        board::cpu_idle(1);\n}",
         "spin"},
        {"a std::chrono::steady_clock bound", "",
         "#include <chrono>\nbool waited(std::chrono::steady_clock::time_point t0)\n{\n"
         "    return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1);\n}",
         "waited"},
        {"the time base read into an array, compared by element", "",
         "bool elapsed(const uint32_t *start)\n{\n    uint32_t now[2];\n    zk7310_timebase_read(now);\n"
         "    return now[1] - start[1] > 100u;\n}",
         "elapsed"},
        {"a one-line helper below a function", "int unrelated(int x)\n{\n    return x + 1;\n}\n",
         "uint64_t now_ticks() { return board::device_clock(); }", "now_ticks"},
        {"an unrelated helper above the listed sites", "int unrelated(int x)\n{\n    return x + 1;\n}\n", "", nullptr},
        {"the listed sites alone", "", "", nullptr},
        {"one more read in a listed function", "", "void zkqsx_sleep(int) { (void)timebase_ticks(); }",
         "zkqsx_sleep: 3 raw clock reads, listed 2"},
        {"a raw read handed on as a pointer", "", "uint64_t (*clock_fn)() = &timebase_ticks;", "clock_fn"},
        {"a read in a macro", "", "#define NOW() board::device_clock()", "#NOW"},
        {"a read of the decrementer", "", "int32_t left() { return board::dec_read(); }", "left"},
        {"the host processor's count", "", "bool spun(uint64_t c0) { return board::host_count() - c0 > 1000; }",
         "spun"},
        {"a cycle counter of the compiler's", "", "uint64_t cycles() { return __builtin_readcyclecounter(); }",
         "cycles"},
        {"std::time", "", "bool past(long t0) { return std::time(nullptr) - t0 > 1; }", "past"},
        {"std::clock", "", "bool used(long c0) { return std::clock() - c0 > 1000; }", "used"},
        {"times", "", "long ticks_now() { struct tms t; return long(times(&t)); }", "ticks_now"},
        {"a system call of the clock", "",
         "long raw_now() { timespec t; syscall(SYS_clock_gettime, 1, &t); return t.tv_sec; }", "raw_now"},
        {"a variable named time, another system call", "",
         "int masked(int time) { syscall(SYS_rt_sigprocmask, 0, nullptr, nullptr, 8); return time + 1; }", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        const std::vector<source_file> files = {
            load_source("testrun/snippet.cpp", std::string(c.before) + snippet_base + c.after)};
        const std::vector<std::string> reads = scan_reads(files, snippet_reads);
        const std::string all = joined(reads);
        if (c.found == nullptr) {
            EXPECT_TRUE(reads.empty()) << all;
            EXPECT_TRUE(scan_bounds(files, snippet_bounds).empty()) << joined(scan_bounds(files, snippet_bounds));
        } else {
            EXPECT_NE(all.find(c.found), std::string::npos) << all;
            EXPECT_EQ(all.find("take it out"), std::string::npos) << all;
        }
    }
}

}  // namespace

namespace {

// The bound scan reads whole statements: each shape of a raw bound inside a
// function the road list already holds (no read more) is found.
TEST(RawBoundScan, EveryShapeOfARawBoundIsFound)
{
    const struct {
        const char *shape;
        const char *code;   // put in place of the listed wait's loop
    } cases[] = {
        {"a comparison wrapped over two lines", "    while (timebase_ticks()\n           > 100)"},
        {"a ( ) initialiser", "    const uint64_t again(timebase_ticks());\n    while (again > 100)"},
        {"a { } initialiser", "    const uint64_t again{timebase_ticks()};\n    while (again > 100)"},
        {"an initialiser on the next line", "    const uint64_t again =\n        timebase_ticks();\n    while (again > 100)"},
        {"the words of a filled stamp compared directly",
         "    ts_timestamp a, b;\n    ts_timestamp_read(&a);\n    ts_timestamp_read(&b);\n"
         "    while (b.lower - a.lower > 5)"},
    };
    const std::string loop = "    while (double(timebase_ticks() - start) < seconds)";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        std::string text = snippet_base;
        const size_t at = text.find(loop);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, loop.size(), c.code);
        const std::vector<std::string> found = scan_bounds({load_source("testrun/snippet.cpp", text)}, snippet_bounds);
        EXPECT_NE(joined(found).find("testrun/snippet.cpp:1"), std::string::npos) << joined(found);
    }
}

}  // namespace
