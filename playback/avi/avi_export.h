// Marks the entry points AviBox exports; everything else in the library is
// hidden (the build's default visibility).
#pragma once

#define AVI_API __attribute__((visibility("default")))
