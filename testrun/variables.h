// The model's variables for test sequences: the variable description (.zud)
// loaded in place, path lookups over it, the variable manager, and the
// `variable` module with `Variable` and `DynamicVariable`.
//
// Entry points for the host command server:
//  - access board (command 4), before it installs a newly received
//    description in zkqsx_model_zud_file_buf: zkqsx_variablemanager_accept_description()
//    must give 0, else the description is refused (a manager already reads
//    the old one);
//  - command 7: zkqsx_dynamic_variable_count();
//  - command 8: zkqsx_dynamic_variable_record(index, out) copies the 1560 bytes;
//  - command 9: zkqsx_dynamic_variable_read(handle, out) copies the host's bytes
//    (the copy stays valid whatever the sequence does next);
//  - command 10: zkqsx_dynamic_variable_set_DynamicValue(handle, pair).
#pragma once

#include "testrun/pyport.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/endian.h"

// ---- the description file ----

enum : uint32_t {
    TRC_HEADER_SIZE = 24,
    TRC_HEADER_SIZE_RLS2014B = 48,
    TRC_HEADER_SIZE_RLS2015B = 64,
    TRC_INFO_SIZE = 20,
    MAGIC_NUMBER = 0xFFFF,
    GROUP_LENGTH_MASK = 0x7FFFFF,
    FLAG_MASK = 1,
    NODE_TYPE_MASK = 0xFF,
    ZUD_FILE_NAME_SIZE = 1024,
    ZUD_LIST_ELEMENTS = 1,
    ZUD_LIST_GROUPS = 2,
    ZUD_FLAG_COLUMN_MAJOR = 0x200000,
    ZUD_FLAG_INIT_ONLY = 0x02000000,
    ZUD_FLAG_STRUCT_POINTER = 0x10,
    INVALID_OFFSET_VALUE = 0xFFFFFFFFu,
};

// The manager: a Python object over the runtime's one buffer. Section
// references point into the buffer; every section carries its size, and every
// read is checked against it.
struct zkqsx_variablemanager {
    PyObject_HEAD
    uint8_t *startOfFile;
    uint8_t *filePointer;
    uint32_t fileSize;
    uint32_t magicNumber;
    int32_t version;
    uint32_t nodeSize;
    uint32_t descriptionType;  // 0 TRC, 1 A2L
    uint32_t headerSize;
    uint32_t numberOfSections;
    uint32_t reserved2;
    uint8_t *samplingPeriods;
    uint32_t samplingPeriodsSize;
    uint8_t *nodeSection;
    uint32_t nodeSectionSize;
    uint8_t *nameArray;
    uint32_t nameArraySize;
    uint8_t *noteArray;
    uint32_t noteArraySize;
    uint8_t *conversionArray;
    uint32_t conversionArraySize;
    uint8_t *typeSection;
    uint32_t typeSectionSize;
    uint8_t *structDefs;
    uint32_t ByteSizeOfStructureDefinitions;
    char fileName[ZUD_FILE_NAME_SIZE];
};

struct zkqsx_variable_info {
    uint32_t dataType;
    uint32_t address;
    uint32_t offset;
    uint32_t flags;
    int32_t scalingMode;  // 0 enabled, 1 disabled, 3 not given
    double m;
    double b;
    int32_t bitCount;
};

extern "C" {
// Set by the first header read of the process; never cleared by the runtime.
extern int32_t zkqsx_zud_header_converted;
extern int32_t zkqsx_zud_sections_converted;

extern PyTypeObject zkqsx_variablemanager_Type;
extern PyObject *zkqsx_VariableManagerError;

void zkqsx_swap_four_bytes(void *p);
void zkqsx_swap_eight_bytes(void *p);
void zkqsx_swap_section(void *p, uint32_t count);
void zkqsx_swap_section_8byte(void *p, uint32_t count);

int zkqsx_trc_file_open(zkqsx_variablemanager *self, const char *name);
int zkqsx_trc_header_read(zkqsx_variablemanager *self);
PyObject *zkqsx_trc_file_close(zkqsx_variablemanager *self);
int zkqsx_variablemanager_loadZUD(zkqsx_variablemanager *self, const char *name);
int zkqsx_variablemanager_init(zkqsx_variablemanager *self, const char *name);
int zkqsx_variablemanager_unloadZUD(zkqsx_variablemanager *self);

// The lookup: 0 found (or listed), -1 error, -k with k characters unresolved.
int zkqsx_get_variable_info_internal(zkqsx_variablemanager *self, const char *path, int listing,
                                     zkqsx_variable_info *info, PyObject **dims, PyObject **children,
                                     PyObject **conversion);
int zkqsx_get_variable_info(zkqsx_variablemanager *self, const char *path, int listing, zkqsx_variable_info *info,
                            PyObject **dims, PyObject **children, PyObject **conversion);
int zkqsx_variablemanager_getVariableSize(uint32_t code);
int zkqsx_variablemanager_getNonPtrType(uint32_t code);
int get_msb_no(uint32_t word);

zkqsx_variablemanager *zkqsx_get_variablemanager();
zkqsx_variablemanager *zkqsx_variablemanager_trc_file_open_free();
int zkqsx_variablemanager_isA2L();
PyObject *zkqsx_variablemanager_get_trc_file_name();
PyObject *zkqsx_variablemanager_GetInvalidVarName();
void initvariablemanager();
}

// 0 when a new description may replace the buffer (no manager reads it; the
// conversion flags are cleared for it), -1 when it must be refused.
int zkqsx_variablemanager_accept_description();

// With the interpreter up, a description installed since: the variable
// manager reads it, for the `variable` module too. False when the loader
// refuses it; zkqsx_description_refusal() then holds the loader's reason.
bool zkqsx_variablemanager_take_description();
const char *zkqsx_description_refusal();

// ---- variables ----

struct zkqsx_variable_object {
    PyObject_HEAD
    PyObject *name;
    PyObject *value_name;
    uint32_t dataType;
    uint32_t address;
    uint32_t offset;
    uint32_t flags;
    int32_t readOnly;
    int32_t ConversionRequired;
    int32_t scalingMode;
    double ConversionCoefficient_m;
    double inverse_m;
    double ConversionCoefficient_b;
    int32_t bitCount;
};

enum : size_t { ZKQSX_DYNVAR_INFO_SIZE = 1560 };

// What the host reads of a dynamic variable (command 8), big-endian words.
struct zkqsx_dynvar_info {
    be32 dataType;
    be32 valueAddress;
    be32 reserved0;
    be32 handle;
    be32 reserved1[2];
    char name[256];
    char reservedText[512];
    char trcPath[512];
    char sequenceName[256];
};
static_assert(sizeof(zkqsx_dynvar_info) == ZKQSX_DYNVAR_INFO_SIZE);
static_assert(offsetof(zkqsx_dynvar_info, name) == 24 && offsetof(zkqsx_dynvar_info, trcPath) == 792 &&
              offsetof(zkqsx_dynvar_info, sequenceName) == 1304);

struct zkqsx_dynamic_variable_object {
    zkqsx_variable_object var;
    zkqsx_dynvar_info *info;  // on the runtime heap, so a host reading it never sees freed memory
    PyObject *value;
    PyObject *pickled;
    PyObject *received_string;
    int32_t owned;
    int32_t received_size;
    uint8_t *received_data;
    int32_t current_size;
    uint8_t *current_data;
};

enum : int {
    ZKQSX_DYNVAR_BAD_HANDLE = -8260,
    ZKQSX_DYNVAR_NO_PAIR = -8261,
    ZKQSX_DYNVAR_NO_VALUE = -8262,
    ZKQSX_DYNVAR_TOO_LARGE = -8263,
    ZKQSX_DYNVAR_NO_MEMORY = -8200,
};

extern "C" {
extern PyTypeObject zkqsx_variableType;
extern PyTypeObject zkqsx_dynamic_variableType;
extern PyObject *g_ppyobVariableError;
extern PyObject *g_ppyobDynamicVariableError;
extern zkqsx_dynvar_info **zkqsx_global_dynamic_variables_array;
extern int32_t zkqsx_global_dynamic_variables_array_counter;
extern uint8_t zkqsx_dynamic_value_loopback_mode;
extern char g_cDyamicVariableSequenceName[256];
extern double zkqsx_pre_comp_exec_time;
extern double zkqsx_post_comp_exec_time;

void initvariable();
PyObject *zkqsx_variable_getValue_custom(PyObject *variable);
int zkqsx_variable_setValue_custom(PyObject *variable, PyObject *value);
int zkqsx_variable_setValue_Float64(PyObject *variable, const double *value);
double zkqsx_variable_round(double x);
void zkqsx_variable_msg_printf(int force, int kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The same with the arguments as a list (the library modules' message functions).
void zkqsx_variable_vmsg_printf(int force, int kind, const char *format, va_list args);
int zkqsx_variable_getValue_basic(uint32_t code, uint32_t address, uint32_t offset, double *out, int conv, double m,
                                  double b);
int zkqsx_variable_setValue_basic(uint32_t code, uint32_t address, uint32_t offset, const double *in, int conv,
                                  double inv_m, double b);
int zkqsx_variable_getSize(uint32_t code);

// Host command back ends. `pair` is {size, address} as 32-bit words.
int zkqsx_dynamic_variable_get_DynamicValue(uint32_t handle, uint32_t pair[2]);
int zkqsx_dynamic_variable_set_DynamicValue(uint32_t handle, const uint32_t pair[2]);
int zkqsx_dynamic_variable_array_update(zkqsx_dynvar_info *record);
void zkqsx_dynamic_variable_array_remove();
}

// Command 7: the number of dynamic variables.
int32_t zkqsx_dynamic_variable_count();
// Command 8: the record of entry `index` (bounds-checked); 0, or -8260.
int zkqsx_dynamic_variable_record(int32_t index, uint8_t out[ZKQSX_DYNVAR_INFO_SIZE]);
// Command 9 as a copy: 0 with the bytes, or the codes of get_DynamicValue.
int zkqsx_dynamic_variable_read(uint32_t handle, std::string &out);
