"""Constants of the variable description format, shared with the host tools.

The board's reader does not import this module."""
FILE_EXTENSION = 'zud'

# Little-endian layouts.
HEADER_FORMAT = '<IIIIIIIIIIIIIIII'          # current header, 64 bytes
HEADER_FORMAT_OLD = '<IIIIIII'               # older header, 28 bytes
NODE_FORMAT = '<III'                         # node record, 12 bytes
INFO_FORMAT = '<IIIIII'                      # info record, 24 bytes
SAMPLING_PERIOD_FORMAT = '<IId'              # two words and the period

MAGIC_NUMBER = 65535
VERSION = 0x04000001
VERSION_A2L = 0x02000004
FILE_TYPE_TRC = 0
FILE_TYPE_A2L = 1

FLAG_MASK = 1
NODE_TYPE_MASK = 255
GROUP_LENGTH_MASK = 0x7FFFFF
VECTOR_ARRAY_MASK = 0xF00000
LABEL_MASK = 0x1000
INVALID_OFFSET = 0xFFFFFFFF

ERR_NOT_FOUND = "No information for variable '%s' found.\nAlready found part of the name: '%s', not found: '%s'."
ERR_UNSUPPORTED_IDENTIFIER = "Unsupported identifier in variable '%s'."
