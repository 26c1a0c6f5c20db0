// Machine-check dispatch: before the machine-check entry reads the board's
// alarm status it asks the supervision units (hardware watchdog,
// challenge-response monitor) whether one of them raised the machine check.
//
// The supervision layer defines the real routine. Until it is linked, a weak
// default (frame/mcp.cpp) answers 0, "no cause of ours". The real definition
// must live in a file the image links for other reasons as well (the
// watchdog's own code), or the static library may hand out the default.
#pragma once

// Non-zero when the watchdog or the challenge-response monitor caused the
// machine check (they have handled it); the entry then reports code 234 and
// ends the application. 0: look at the board's alarm status.
int zk7310_mcp_int_handle();
