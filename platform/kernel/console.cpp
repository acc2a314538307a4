// The C run time's read of the console (getchar, ce/crt_stdio.h): a person's
// wait, a block for the virtual clock as any kernel wait is.
#include <cstdio>

#include "ce/crt_stdio.h"
#include "ce/internal/object.h"

extern "C" int ce_crt_getchar(void) {
    int c;
    {
        ce::kern::PersonRead person;
        c = std::fgetc(stdin);
    }
    ce::kern::StopIfEnded();  // a thread ended while it waited stops here
    return c;
}
