/* The smallest program of the build: whether this machine runs the build's
 * Windows programs at all (a kernel without 32-bit support, or no 32-bit
 * wine, stops it), before any suite is blamed for it. */
#include <stdio.h>

int main(void) {
    printf("runs %u-bit\n", (unsigned)(sizeof(void*) * 8));
    return 0;
}
