// The non-finite constants of the model code.
#include <limits>

#include "model/Aurelia_M3.h"

extern "C" {
real_T rtInf;
real_T rtMinusInf;
real_T rtNaN;
float rtInfF;
float rtMinusInfF;
float rtNaNF;
}

// The quiet NaN with the sign bit clear, as the board's processor makes it: the
// same bits on every machine the image is built for.
void rt_InitInfAndNaN(size_t)
{
    rtInf = std::numeric_limits<real_T>::infinity();
    rtMinusInf = -rtInf;
    rtNaN = std::numeric_limits<real_T>::quiet_NaN();
    rtInfF = std::numeric_limits<float>::infinity();
    rtMinusInfF = -rtInfF;
    rtNaNF = std::numeric_limits<float>::quiet_NaN();
}
