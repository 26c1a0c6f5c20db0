// Interrupt-source packages: for each kind of source a local handler (real
// time), an idle handler, and the enable, disable and init functions of a
// sub-entry. Packages 0-3 live in rud_service_package; the others are named
// directly by the service definitions.
#pragma once

#include <cstdint>

#include "kernel/rud.h"
#include "kernel/rud_slave_io.h"

enum : int {
    RUD_PACKAGE_EXTINT = 0,
    RUD_PACKAGE_GENERIC = 1,
    RUD_PACKAGE_GENERIC_USER = 2,
    RUD_PACKAGE_ECU = 3,
};

// Periods programmed so far (only shrink); the largest double at start.
extern double rud_dec_period;
extern double rud_timer_period;

// decrementer, line 0, service 2
void rud_dec_handler_local();
void rud_dec_handler_idle();
int rud_dec_enable_fcn(int mapping_index, int service);
int rud_dec_disable_fcn(int mapping_index, int service);
int rud_init_dec_int(int service, int subentry, double period);

// on-board timer, line 1, hard-wired to service 1
void rud_timer_handler_local();
void rud_timer_handler_idle();
int rud_timer_enable_fcn(int mapping_index, int service);
int rud_timer_disable_fcn(int mapping_index, int service);
int rud_timer_init_fcn(int service, int subentry, double period);

// bypass Ethernet, line 31, service 106
void rud_byp_eth_handler_local();
void rud_byp_eth_handler_idle();
int rud_byp_eth_enable_fcn(int mapping_index, int service);
int rud_byp_eth_disable_fcn(int mapping_index, int service);
int rud_init_byp_eth_int(int service, int subentry, double period);

// package 0: plain slot line
void rud_extint_handler_local();
void rud_extint_handler_idle();
int rud_extint_enable_fcn(int mapping_index, int service);
int rud_extint_disable_fcn(int mapping_index, int service);
int rud_extint_init_fcn(int service, int subentry, double period);

// package 1: one sub-interrupt receiver
void rud_generic_handler_local();
void rud_generic_handler_idle();
int rud_generic_enable_fcn(int mapping_index, int service);
int rud_generic_disable_fcn(int mapping_index, int service);
int rud_generic_init_fcn(int service, int subentry, double period);

// package 2: two sub-interrupt receivers
void rud_generic_user_handler_local();
void rud_generic_user_handler_idle();
int rud_generic_user_enable_fcn(int mapping_index, int service);
int rud_generic_user_disable_fcn(int mapping_index, int service);
int rud_generic_user_init_fcn(int service, int subentry, double period);

// package 3: ECU interface with a word-based receiver
void rud_ecu_handler_local();
void rud_ecu_handler_idle();
int rud_ecu_enable_fcn(int mapping_index, int service);
int rud_ecu_disable_fcn(int mapping_index, int service);
int rud_ecu_init_fcn(int service, int subentry, double period);

// software-triggered source
int rud_softint_enable_fcn(int mapping_index, int service);
int rud_softint_disable_fcn(int mapping_index, int service);

// Services of the drivers' sub-interrupts: CAN type-1 modules (line + 20)
// and their serial channels (line + 40).
enum : int {
    RUD_SERVICE_CAN_FIRST = 25,
    RUD_SERVICE_CAN_LAST = 44,
    RUD_SERVICE_UART_FIRST = 45,
    RUD_SERVICE_UART_LAST = 64,
};
inline bool rud_is_subint_service(int s) { return s >= RUD_SERVICE_CAN_FIRST && s <= RUD_SERVICE_UART_LAST; }

// CAN type-1 sub-interrupts, services 25-44 (line + 20)
void rud_can_tp1_callback_fcn_local(uint32_t module_base, int subint);
void rud_can_tp1_idle_callback_fcn(uint32_t module_base, int subint);
int rud_can_tp1_enable_fcn(int mapping_index, int service);
int rud_can_tp1_disable_fcn(int mapping_index, int service);
int rud_can_tp1_init_fcn(int service, int subentry, double period);

// serial sub-interrupts of a CAN type-1 module, services 45-64 (line + 40)
void rud_uart_tp1_callback_fcn_local(zkser_channel *channel, int subint);
void rud_uart_tp1_idle_callback_fcn(zkser_channel *channel, int subint);
int rud_uart_tp1_enable_fcn(int mapping_index, int service);
int rud_uart_tp1_disable_fcn(int mapping_index, int service);
int rud_uart_tp1_init_fcn(int service, int subentry, double period);

// The CAN and serial packages are installed into the drivers, not on a line:
// rud_install_service_vector carries their handlers as rud_handler.
inline rud_handler rud_as_handler(can_tp1_subint_fn f) { return reinterpret_cast<rud_handler>(f); }
inline rud_handler rud_as_handler(zkser_subint_fn f) { return reinterpret_cast<rud_handler>(f); }

// The line being serviced, written by the interrupt entry (0 for the
// decrementer); the packages of shared lines find their service through it.
extern uint32_t zk7310_last_int_vector;
