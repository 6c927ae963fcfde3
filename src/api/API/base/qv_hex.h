// Hexadecimal digits of the texts we read (task state lines, escaped URL
// bytes): either case, nothing else.
#pragma once

// The value of one hexadecimal digit, or -1 when `c` is not one.
inline int qvHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
