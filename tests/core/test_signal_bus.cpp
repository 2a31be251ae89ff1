/*
 * Registers one empty test; beyond that, only the header's compiling is checked.
 */
#include "signal_bus.h"

#include <gtest/gtest.h>

TEST(SignalBus, Placeholder) {}
