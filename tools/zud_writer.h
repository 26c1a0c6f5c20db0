// Writes variable description files (.zud) as the PC tools do: little-endian
// words, every layout from 1.0.0.1 to 4.0.0.x. The image's own description is
// made with it at build time (aurelia_zud.cpp); tests and fuzzing make theirs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct zud_node {
    enum kind_t { GROUP = 1, VARIABLE = 2, STRUCTREF = 3 };
    std::string name;
    kind_t kind = GROUP;
    std::vector<zud_node> members;  // groups; sorted by the writer
    uint32_t code = 0, address = 0, offset = 0, flags = 0, mask = 0;
    int32_t rows = -1, cols = -1;  // highest indices of an array (-1: scalar)
    bool has_conv = false;
    double m = 1.0, b = 0.0;
    uint32_t struct_index = 0;  // structure references
    std::string refelem;        // "refelem" directive, empty for none
};

struct zud_struct_member {
    std::string name;
    uint32_t code = 0;  // base type, unless nested >= 0
    int32_t nested = -1;  // index of the member's own structure
    uint32_t flags = 0, offset = 0;
    int32_t rows = -1, cols = -1;
};

struct zud_struct {
    std::string name;
    uint32_t size = 0;
    std::vector<zud_struct_member> members;
};

struct zud_period {
    std::string task;
    uint32_t number = 0;
    double seconds = 0.0;
};

struct zud_description {
    uint32_t version = 0x04000001;
    uint32_t type = 0;  // 0 TRC, 1 A2L
    zud_node root;
    std::vector<zud_struct> structs;
    std::vector<zud_period> periods;
};

zud_node zud_group(std::string name, std::vector<zud_node> members = {});
zud_node zud_variable(std::string name, uint32_t code, uint32_t address, uint32_t offset = 0);

// The file's bytes.
std::string zud_write(const zud_description &d);
