// Statuses of the conversion library.
//
// Unlike the rest of the system, the conversion and resource-bundle
// libraries report plain 32-bit integers: 1 is success, 2 success with a
// truncated result or input left over, negative values are errors.
#pragma once

#include <cstdint>

constexpr std::int32_t NLS_SUCCESS = 1;           // all input consumed
constexpr std::int32_t NLS_RESULT_TRUNCATED = 2;  // output full, or input left over
constexpr std::int32_t NLS_MEMORY_ALLOCATION_FAILED = -1002;
constexpr std::int32_t NLS_FIRST_STAGE_FAILED = -1007;   // from-charset to UCS-2 leg not built
constexpr std::int32_t NLS_SECOND_STAGE_FAILED = -1008;  // UCS-2 to to-charset leg not built
constexpr std::int32_t NLS_PARAM_ERROR = -1009;          // null pointer, bad length, bad index
constexpr std::int32_t NLS_TABLE_NOT_FOUND = -1010;      // a table named by a table set is missing
constexpr std::int32_t NLS_NO_CONVERTER = -1014;         // converter object without a converter
constexpr std::int32_t NLS_ENUMERATION_FAILED = -1015;
constexpr std::int32_t NLS_NO_ENCODING_DETECTED = -1016;
constexpr std::int32_t NLS_NOT_INITIALIZED = -1100;      // registry or linker still being built
constexpr std::int32_t NLS_LIBRARY_NOT_LOADED = -1300;   // converter library could not be opened
constexpr std::int32_t NLS_CONVERTER_NOT_FOUND = -1301;  // no converter for the pair, or no registry
constexpr std::int32_t NLS_INVALID_INPUT = -1302;        // invalid input sequence
constexpr std::int32_t NLS_OUTPUT_FULL_IN_SEQUENCE = -1303;
constexpr std::int32_t NLS_INPUT_ENDS_IN_SEQUENCE = -1304;
constexpr std::int32_t NLS_SYMBOL_NOT_FOUND = -1306;  // factory symbol missing from its library
