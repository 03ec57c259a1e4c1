/* setproctitle: change what ps and top show for this process.
 *
 * Linux has no call for this: the title is the argument area that the
 * kernel laid out for main(). spt_init() moves the arguments and the
 * environment out of that area (so argv[] and environ stay valid), after
 * which setproctitle() may overwrite the whole contiguous area. It must be
 * called at the very start of main, before anything keeps pointers into
 * argv or the environment. */
#pragma once

void spt_init(int argc, char *argv[]);
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
