#!/bin/sh
# A decoder_bench whose pattern matched no function: callgrind counted nothing.
echo 'generated decoders     0.00 instructions per signal (0 instructions, 1000 bursts of 88 messages, 5437000 signals)'
