// Aurelia_M3: the real-time application image on the simulated board 7310.
// See app/image.h for the options and how the program ends.
#include "app/image.h"

IMAGE_HOLDS_STOP_SIGNALS_FIRST;

int main(int argc, char **argv) { return image_main(argc, argv); }
