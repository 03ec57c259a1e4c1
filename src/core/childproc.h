/* childproc: forked children (snapshot, append-only rewrite, module fork)
 * and the pipe on which they report progress and copy-on-write figures.
 *
 * Guarantees: at most one child of the exclusive kinds exists at a time;
 * while one does, the hash tables avoid resizing (the child forbids it), so
 * shared pages are not copied needlessly. A child ends only through
 * exitFromChild, which skips exit handlers and stdio flushing (the parent
 * owns both). The parent reaps children from the cron (checkChildrenDone)
 * and hands each result to its kind's done handler. */
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "core/server.h"

/* What a message on the child info pipe carries. */
enum childInfoType {
    CHILD_INFO_TYPE_CURRENT_INFO = 0,
    CHILD_INFO_TYPE_AOF_COW_SIZE = 1,
    CHILD_INFO_TYPE_ZDB_COW_SIZE = 2,
    CHILD_INFO_TYPE_MODULE_COW_SIZE = 3,
};

/* Forks a child of the given CHILD_TYPE_*: the child's pid in the parent, 0
 * in the child, -1 on failure (errno set; also when an exclusive child is
 * already running). */
int zolvaFork(int purpose);
int isMutuallyExclusiveChildType(int type);
const char *strChildType(int type);
/* Reaps a finished child, if any, and runs its done handler. */
void checkChildrenDone(void);
void resetChildState(void);
/* In the child: ends the process at once with that status. */
[[noreturn]] void exitFromChild(int retcode);
void closeChildUnusedResourceAfterFork(void);

/* The child info pipe. In the child: sendChildInfo* report progress (keys
 * done, or a fraction from 0 to 1, -1 for none) and the final copy-on-write
 * figure; a broken pipe ends the child. In the parent: receiveChildInfo
 * reads every complete message waiting on the pipe. */
void openChildInfoPipe(void);
void closeChildInfoPipe(void);
void sendChildInfoGeneric(childInfoType info_type, size_t keys, double progress, const char *pname);
void sendChildInfo(childInfoType info_type, size_t keys, const char *pname);
void sendChildCowInfo(childInfoType info_type, const char *pname);
void receiveChildInfo(void);
void updateChildInfo(childInfoType information_type, size_t cow, monotime cow_updated, size_t keys,
                     double progress);
