// File: platform/toml/internal/toml_implementation.cpp
// toml++'s implementation, compiled once into platform_toml with the settings every user of its
// headers has (cmake/dependencies.cmake), so that no program loads libtomlplusplus.so.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
