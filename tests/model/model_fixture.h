// Fixture of the model tests: a board as its initialisation leaves it (messages,
// time stamps, host services), the CAN blockset's fakes reset, the parameters back
// at their initial values.
#pragma once

#include <cstring>
#include <vector>

#include "host/hsvc_fixture.h"
#include "model/Aurelia_M3.h"
#include "model/sfun.h"
#include "tests/model/sfun_fakes.h"

class ModelTest : public HsvcTest {
protected:
    void SetUp() override
    {
        HsvcTest::SetUp();
        fake_sfun::reset();
        Aurelia_M3_P = initial_parameters();
    }

    // The parameter record as the image is loaded with it.
    static const Aurelia_M3_Parameters &initial_parameters()
    {
        static const Aurelia_M3_Parameters p = Aurelia_M3_P;
        return p;
    }

    static SimStruct *child(int i) { return Aurelia_M3_M->childTable[i]; }
    static SimStruct *main_block() { return &Aurelia_M3_M_.childRecords[AURELIA_M3_MAIN_CHILD]; }
    static SimStruct *setup_block() { return &Aurelia_M3_M_.childRecords[AURELIA_M3_SETUP_CHILD]; }
    static real_T model_time() { return *Aurelia_M3_M->timePtr; }

    // One base step as the timer task runs it.
    static void step()
    {
        Aurelia_M3_output();
        Aurelia_M3_update();
    }

    // What the frame does right after every initialisation.
    static void initialise_as_the_frame_does()
    {
        Aurelia_M3_initialize();
        *Aurelia_M3_M->timePtr = 0.0;
        Aurelia_M3_M_.stopRequested = 0;
        Aurelia_M3_M_.errorStatus = nullptr;
    }

    static std::vector<uint8_t> bytes_of(const void *p, size_t n)
    {
        const auto *b = static_cast<const uint8_t *>(p);
        return std::vector<uint8_t>(b, b + n);
    }
};
