#pragma once
// Everything a program or another library calls carries QUORVANE_API; the
// library is built with hidden visibility, so the rest stays internal.
#define QUORVANE_API __attribute__((visibility("default")))
