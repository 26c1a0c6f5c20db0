// Shared by the test-runtime tests on the running image: a folder for the
// sequences' files, the handle zkhost names on create, and the image with
// its interpreter started.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image_process.h"

namespace image_process {

// A folder of files for one test, gone with it.
struct scratch_dir {
    std::string path;
    std::vector<std::string> files;
    explicit scratch_dir(const char *what = "testrun")
    {
        std::string name = std::string("/tmp/zk_") + what + "_XXXXXX";
        path = mkdtemp(name.data());
    }
    ~scratch_dir()
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        rmdir(path.c_str());
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string write(const char *name, const std::string &text)
    {
        files.push_back(path + "/" + name);
        std::ofstream(files.back()) << text;
        return files.back();
    }
};

inline std::string handle_of(const std::string &create_output)
{
    const size_t at = create_output.find("sequence 0x");
    return at == std::string::npos ? "" : create_output.substr(at + 9, 10);
}

// What a follow ended by Ctrl-C said: the sequence `handle` in `state`, or,
// when the image's answer took longer than the tool's half second after the
// signal (a loaded machine), that it was interrupted waiting for it.
inline ::testing::AssertionResult follow_ended_saying(const std::string &said, const std::string &handle,
                                                      const std::string &state)
{
    if (contains(said, handle + ": " + state) ||
        (contains(said, "zkhost seq: interrupted while waiting for the image's answer") && !contains(said, handle + ": ")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not \"" << handle << ": " << state << "\":\n" << said;
}

#if defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)
// The image running with its interpreter started (`seq load`).
inline ::testing::AssertionResult loaded(const running_image &image)
{
    if (!image.wait_for_output("Simulation state: RUN"))
        return ::testing::AssertionFailure() << read_file(image.log);
    std::string out;
    if (image.zkhost({"seq", "load"}, out) != 0)
        return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
}

// A zkhost on the image run in the background, its output in `log`; its pid.
inline pid_t zkhost_in_background(const running_image &image, std::vector<std::string> args, const std::string &log)
{
    args.insert(args.begin(), {"--host-memory", image.name, "--image", AURELIA_M3_PATH});
    return start(ZKHOST_PATH, args, log);
}
#endif

}  // namespace image_process
