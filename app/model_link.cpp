// Binds the generated model's record to the frame: the three fields of
// `Aurelia_M3_M_` the frame reads and clears. (The model's children are the CAN
// blockset's blocks, model/canpk.)
#include "app/image.h"
#include "frame/appframe.h"
#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"
#include "platform/cpu.h"

void image_model_bind()
{
    ymi_model = {&Aurelia_M3_M_.errorStatus, &Aurelia_M3_M_.stopRequested, &Aurelia_M3_M_.timePtr};
    // What the base step runs through for every frame: the model record
    // with the message block's port records, the block outputs, the
    // decoders and their signal variables.
    board::cpu_keep_warm(&Aurelia_M3_M_, sizeof Aurelia_M3_M_);
    board::cpu_keep_warm(&Aurelia_M3_B, sizeof Aurelia_M3_B);
    for (const CameraSpan &span : {camera_decoder_code(), camera_signal_variables()})
        board::cpu_keep_warm(span.start, span.bytes);
}
