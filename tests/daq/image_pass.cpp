// The image's idle pass, which only the flash exit's endless loop calls: the
// service tests never reach it.
#include "app/image.h"

void image_wait_pass() {}
