/*
 * Holds the one definition of the running-sequence pointer, null at start-up.
 */
#include "testrun/sequence.h"

zkqsx_sequence *current_sequence = nullptr;
