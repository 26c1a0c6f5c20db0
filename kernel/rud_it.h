// The interval timer: service 1 of the kernel on the on-board timer (line 1).
// One queue of events ordered by time stamp, taken from a fixed pool of 128;
// periodic tasks are re-registered one period after the previous compare
// value, so their grid does not drift when the handler runs late.
#pragma once

#include <cstdint>

#include "kernel/rud.h"
#include "kernel/ts.h"

enum : uint32_t {
    RUD_IT_ARMED = 0x1,     // compare value valid (within one counter period)
    RUD_IT_DEADLINE = 0x2,  // deadline event (clear: activation)
};

enum : int {
    RUD_IT_QUEUE_LEN = 128,
    RUD_IT_QUEUED = 0,
    RUD_IT_TOO_LATE = 1,  // activated at once, next period registered
    RUD_IT_POOL_EMPTY = 2,
};

struct rud_it_event {
    uint32_t service;
    uint32_t subentry;
    uint32_t compare_value;
    ts_timestamp activation_time;
    rud_it_event *next;
    rud_it_event *deadline_event;
    uint32_t flags;
    rud_it_tt *time_table;
};

struct rud_it_tt_entry {
    uint32_t service;
    uint32_t subentry;
    double interval;
    double deadline;
    ts_timestamp interval_ts;
    ts_timestamp deadline_ts;
};

struct rud_it_tt_round {
    int32_t num_entries;
    rud_it_tt_entry *entries;
};

struct rud_it_tt {
    int32_t num_rounds;
    int32_t current_round;  // 1-based, 0 while there is no round
    rud_it_tt_round *rounds;
};

extern rud_it_event *rud_it_p_next_event;
extern rud_it_event **rud_it_p_free_events;
extern int32_t rud_it_free_idx;
extern int32_t rud_it_queue_len;
extern double rud_it_min_dist1;
extern double rud_it_min_dist2;
extern double rud_it_min_dist_isr;
extern double rud_it_tics_per_second;
extern double rud_it_max_timer_interval;
extern uint32_t rud_it_min_mit_isr;
extern uint32_t rud_it_min_cancel_dist_mit;
extern uint32_t rud_it_cancel_tic_offset;
extern uint32_t rud_it_tics_offset_isr;
extern uint32_t rud_it_timer_correction_count;
extern ts_timestamp rud_it_ts_zero;

int rud_it_initialize();
// Back to the load state: no pool, no queue (a fresh board: tests).
void rud_it_state_clear();
uint32_t rud_it_timer_get();
void rud_it_timer_set_abs(uint32_t compare_value);
void rud_it_event_enqueue(rud_it_event *event);
rud_it_event *rud_it_event_register(uint32_t service, uint32_t subentry, int mapping_index,
                                    const ts_timestamp *activation, const ts_timestamp *now, uint32_t counter_now,
                                    int deadline, int *status, double lead, double least_lead);
rud_it_event *rud_it_task_register_tics_abs(uint32_t service, uint32_t subentry, int mapping_index,
                                            const ts_timestamp *now, uint32_t counter_now, uint32_t target,
                                            int deadline);
rud_it_event *rud_it_task_register_rel(int service, int subentry, int linked_subentry, const ts_timestamp *reference,
                                       double activation, double deadline, double sample_time);
rud_it_event *rud_it_task_register_abs(int service, int subentry, int linked_subentry,
                                       const ts_timestamp *activation, const ts_timestamp *deadline,
                                       double sample_time);
void rud_it_event_cancel(rud_it_event *event);
double rud_it_event_status(const rud_it_event *event);
void rud_it_queue_reset();
void rud_it_dlv_fcn_set(rud_tcb *task, rud_task_fcn fcn);

rud_it_tt *rud_it_tt_entry_add(int service, int subentry, int linked_subentry, rud_it_tt *table, int round,
                               double interval, double deadline);
int rud_it_tt_register_rel(rud_it_tt *table, int round, const ts_timestamp *reference, double sample_time);
int rud_it_tt_round_get(const rud_it_tt *table);
void rud_it_tt_cancel(rud_it_tt *table);
void rud_it_tt_delete(rud_it_tt *table);
void rud_it_tt_print(const rud_it_tt *table);

void rud_interval_handler_local();
void rud_interval_handler_general();
void rud_interval_handler_idle();
int rud_interval_enable_fcn(int mapping_index, int service);
int rud_interval_disable_fcn(int mapping_index, int service);
int rud_init_interval_int(int service, int subentry, double period);
