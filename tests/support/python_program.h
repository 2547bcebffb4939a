// Test support: the Python interpreter that runs the simulators.
#pragma once

#include <cstdlib>

namespace test_support {

// VELMO_PYTHON when set, else the interpreter found when the tests were
// configured (the program itself, not a launcher script), else python3.
inline const char* pythonProgram() {
  const char* set = std::getenv("VELMO_PYTHON");
  if (set != nullptr && *set != '\0') return set;
#ifdef VELMO_PYTHON_DEFAULT
  return VELMO_PYTHON_DEFAULT;
#else
  return "python3";
#endif
}

}  // namespace test_support
