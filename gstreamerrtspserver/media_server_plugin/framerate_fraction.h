// The frame rate as the caps' fraction: the best fraction whose denominator
// is below 2048 (25.0 -> 25/1, 29.97 -> 2997/100, 12.5 -> 25/2, 0 -> 0/1).
#pragma once

void framerate_to_fraction(double rate, int* numerator, int* denominator);
