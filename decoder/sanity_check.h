// The check the driver runs on the records after every stage: damaged guard words and values
// no valid stream can produce.
#pragma once

// Writes the guard value into every guard word of the records.
void decode_sanity_check_init();

// The number of problems found; the values out of range are repaired (cleared or clamped),
// the guards are not.
unsigned decode_sanity_check();
