/* Sorted-set inserts in-process: the pattern of `zolva-benchmark -t zadd -r N`
 * (score 0, member "element:<12 digits below N>") without the sockets, in
 * batches of 16 as a pipelined client sends them, with and without the
 * look-ahead of the batch's search paths that the server runs first. */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/dict.h"
#include "base/sds.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_zset.h"

namespace {

constexpr int BATCH = 16;

void writeMember(sds s, unsigned long v) {
    char *p = s + 8 + 11; /* after "element:", last digit */
    for (int i = 0; i < 12; i++, v /= 10) *p-- = (char)('0' + v % 10);
}

/* range(0): keyspace; range(1): requests; range(2): 1 to walk ahead. */
void BM_ZaddRandomMembers(benchmark::State &state) {
    const unsigned long keyspace = (unsigned long)state.range(0);
    const long requests = state.range(1);
    const bool ahead = state.range(2) != 0;
    sds members[BATCH];
    for (sds &m : members) m = sdsnew("element:000000000000");
    const char *mptr[BATCH];
    size_t mlens[BATCH];
    uint64_t mhash[BATCH];
    double scores[BATCH];
    robj *objs[BATCH];
    for (auto _ : state) {
        state.PauseTiming();
        std::mt19937_64 rng(42);
        robj *zobj = createZsetObject();
        state.ResumeTiming();
        for (long done = 0; done < requests; done += BATCH) {
            for (int i = 0; i < BATCH; i++) {
                writeMember(members[i], rng() % keyspace);
                mptr[i] = members[i];
                mlens[i] = sdslen(members[i]);
                mhash[i] = dictGenHashFunction(members[i], mlens[i]);
                scores[i] = 0;
                objs[i] = zobj;
            }
            if (ahead) {
                dict *d = zsetMemberDict(zobj);
                for (int i = 0; i < BATCH; i++) {
                    const dictTable *t = &d->ht[dictIsRehashing(d) ? 1 : 0];
                    if (t->size) __builtin_prefetch(&t->table[mhash[i] & t->sizemask]);
                }
                zsetPrefetchInsertPaths(objs, mptr, mlens, mhash, scores, BATCH);
            }
            for (int i = 0; i < BATCH; i++) {
                int out;
                zsetAdd(zobj, 0, members[i], ZADD_IN_NONE, &out, nullptr);
            }
        }
        state.PauseTiming();
        decrRefCount(zobj);
        state.ResumeTiming();
    }
    for (sds m : members) sdsfree(m);
    state.SetItemsProcessed(state.iterations() * requests);
}
/* The third and fourth: only inserts, the set growing from 0 to 100 000. */
BENCHMARK(BM_ZaddRandomMembers)
    ->Args({100000, 1000000, 0})
    ->Args({100000, 1000000, 1})
    ->Args({1000000000000, 100000, 0})
    ->Args({1000000000000, 100000, 1})
    ->Args({1000000, 1000000, 0})
    ->Args({1000000, 1000000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
