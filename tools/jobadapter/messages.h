// Message texts shared by the adapters (index meanings beside the table in
// messages.cpp).
#pragma once

constexpr int kStrTableSize = 26;
extern const char* const strTable[kStrTableSize];
