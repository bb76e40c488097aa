// A named operation of the image: a real function of its own, under its own
// symbol, whatever the optimiser (link-time included) would rather do. Debuggers
// break on these names, the board traces them and tests call them one by one.
#pragma once

// noinline: every caller really calls it. noclone: no specialised copy under
// another name takes its calls. used: kept, and treated as callable from
// outside, so no caller's constant arguments are folded into it and no other
// function's identical code stands in for it.
#define CORVALE_NAMED __attribute__((noinline, noclone, used))
