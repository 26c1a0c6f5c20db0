// The image program on the simulated board: the board's power-up (memory,
// boot firmware, device models), the application frame's `main`, and the
// person at the keyboard (options, SIGINT/SIGTERM as the power-down line).
//
//   Aurelia_M3 [--fast] [--final-time SECONDS] [--host-memory NAME] [--flash FILE]
//              [--can-log FILE] [--can-out FILE]
//
// How the program ends:
//  - SIGINT or SIGTERM: the next background pass raises the power-down
//    interrupt; once the board has taken it (or after 1000 passes), the
//    supply is gone: `exit` with status 0, whose exit routine says
//    "Application terminated." and stops serving the host.
//  - --final-time: once the simulation has entered STOP, `exit` ends the
//    image: status 0 when the stop time was reached, 1 when it stopped for
//    another reason (overrun, error, the host). The exit routine does not
//    keep serving the host in this mode.
//  - a fatal error: the exit routine serves the host (zkhost can still read
//    the messages) until SIGINT or SIGTERM.
// Every end once the board is up lets the flash first write what the flight
// recorder took (its open and queued pages), as in the supply's hold-up.
// Only the 1.5 s end of a processor that does not take the power-down (the
// signal handler's own exit) leaves the flash file as it stands.
#pragma once

#include <string>

struct image_options {
    bool fast = false;             // virtual time, as fast as the machine allows
    bool final_time_set = false;
    double final_time = -1.0;      // zkTFinal as the host would write it
    std::string host_memory;       // shared-memory name; empty: one with the process id
    std::string flash;             // the flash devices' contents; empty: Aurelia_M3.flash beside the program
    std::string can_log;           // candump log replayed into the CAN FD module; empty: a silent bus
    double can_log_loop = 0.0;     // the log's first seconds played again and again; 0: once
    std::string can_out;           // where the module's transmitted frames are written; empty: nowhere
};

// The signals that end the image (SIGINT, SIGTERM, SIGHUP) are held from the
// program's first instruction, before any constructor (the one that starts
// the program again with its fixed layout among them), until image_main has
// their handlers in place: a signal in between is taken then. The main file
// of a program that runs the image says IMAGE_HOLDS_STOP_SIGNALS_FIRST once.
void image_hold_stop_signals(int, char **, char **);
#define IMAGE_HOLDS_STOP_SIGNALS_FIRST                                                                       \
    __attribute__((section(".preinit_array"), used)) static void (*const image_hold_first)(int, char **, char **) = \
        image_hold_stop_signals

// Parses the command line; false (and a reason in `error`) on a bad option.
bool image_parse_options(int argc, char **argv, image_options &opt, std::string &error);

// Powers the simulated board up and runs the frame's `main`; never returns.
[[noreturn]] void image_run(const image_options &opt);

// The process's main: options, then image_run. 2 for a bad command line.
int image_main(int argc, char **argv);

// Binds the model's record to the frame (app/model_link.cpp).
void image_model_bind();

// One pass of waiting for the end in a loop that never returns (the flash
// exit without flash storage): idles the processor, ends the image once the
// supply is switched off.
void image_wait_pass();
