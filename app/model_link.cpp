// Binds the generated model's record to the frame: the three fields of
// `Aurelia_M3_M_` the frame reads and clears. (The model's children are the CAN
// blockset's blocks, model/canpk.)
#include "app/image.h"
#include "frame/appframe.h"
#include "model/Aurelia_M3.h"

void image_model_bind()
{
    ymi_model = {&Aurelia_M3_M_.errorStatus, &Aurelia_M3_M_.stopRequested, &Aurelia_M3_M_.timePtr};
}
