/* The command table, the name indexes and key extraction, and COMMAND.
 *
 * Handlers are bound by name at link time: each is declared weak here, so a
 * command whose module is not part of this build links as a null handler and
 * stays out of the name tables until that module exists. */
#include "core/commands.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/adlist.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "core/object.h"
#include "modules/module.h"

/* ------------------------------------------------------------------------ */
/* Handlers                                                                 */
/* ------------------------------------------------------------------------ */

#define ZOLVA_WEAK_HANDLERS(X) \
    X(moduleCommand) X(getCommand) X(getexCommand) X(getdelCommand) X(setCommand) X(setnxCommand) \
    X(setexCommand) X(psetexCommand) X(appendCommand) X(strlenCommand) X(delCommand) X(unlinkCommand) \
    X(existsCommand) X(setbitCommand) X(getbitCommand) X(bitfieldCommand) X(bitfieldroCommand) \
    X(setrangeCommand) X(getrangeCommand) X(incrCommand) X(decrCommand) X(mgetCommand) X(rpushCommand) \
    X(lpushCommand) X(rpushxCommand) X(lpushxCommand) X(linsertCommand) X(rpopCommand) X(lpopCommand) \
    X(brpopCommand) X(brpoplpushCommand) X(blmoveCommand) X(blpopCommand) X(llenCommand) X(lindexCommand) \
    X(lsetCommand) X(lrangeCommand) X(ltrimCommand) X(lposCommand) X(lremCommand) X(rpoplpushCommand) \
    X(lmoveCommand) X(saddCommand) X(sremCommand) X(smoveCommand) X(sismemberCommand) X(smismemberCommand) \
    X(scardCommand) X(spopCommand) X(srandmemberCommand) X(sinterCommand) X(sinterstoreCommand) \
    X(sunionCommand) X(sunionstoreCommand) X(sdiffCommand) X(sdiffstoreCommand) X(sscanCommand) \
    X(zaddCommand) X(zincrbyCommand) X(zremCommand) X(zremrangebyscoreCommand) X(zremrangebyrankCommand) \
    X(zremrangebylexCommand) X(zunionstoreCommand) X(zinterstoreCommand) X(zdiffstoreCommand) \
    X(zunionCommand) X(zinterCommand) X(zdiffCommand) X(zrangeCommand) X(zrangestoreCommand) \
    X(zrangebyscoreCommand) X(zrevrangebyscoreCommand) X(zrangebylexCommand) X(zrevrangebylexCommand) \
    X(zcountCommand) X(zlexcountCommand) X(zrevrangeCommand) X(zcardCommand) X(zscoreCommand) \
    X(zmscoreCommand) X(zrankCommand) X(zrevrankCommand) X(zscanCommand) X(zpopminCommand) X(zpopmaxCommand) \
    X(bzpopminCommand) X(bzpopmaxCommand) X(zrandmemberCommand) X(hsetCommand) X(hsetnxCommand) \
    X(hgetCommand) X(hmgetCommand) X(hincrbyCommand) X(hincrbyfloatCommand) X(hdelCommand) X(hlenCommand) \
    X(hstrlenCommand) X(hkeysCommand) X(hvalsCommand) X(hgetallCommand) X(hexistsCommand) \
    X(hrandfieldCommand) X(hscanCommand) X(incrbyCommand) X(decrbyCommand) X(incrbyfloatCommand) \
    X(getsetCommand) X(msetCommand) X(msetnxCommand) X(randomkeyCommand) X(selectCommand) X(swapdbCommand) \
    X(moveCommand) X(copyCommand) X(renameCommand) X(renamenxCommand) X(expireCommand) X(expireatCommand) \
    X(pexpireCommand) X(pexpireatCommand) X(keysCommand) X(scanCommand) X(dbsizeCommand) X(authCommand) \
    X(saveCommand) X(bgsaveCommand) X(bgrewriteaofCommand) X(shutdownCommand) X(lastsaveCommand) \
    X(typeCommand) X(multiCommand) X(execCommand) X(discardCommand) X(syncCommand) X(replconfCommand) \
    X(flushdbCommand) X(flushallCommand) X(sortCommand) X(infoCommand) X(monitorCommand) X(ttlCommand) \
    X(touchCommand) X(pttlCommand) X(persistCommand) X(replicaofCommand) X(roleCommand) X(debugCommand) \
    X(configCommand) X(subscribeCommand) X(unsubscribeCommand) X(psubscribeCommand) X(punsubscribeCommand) \
    X(publishCommand) X(pubsubCommand) X(watchCommand) X(unwatchCommand) X(clusterCommand) X(restoreCommand) \
    X(migrateCommand) X(askingCommand) X(readonlyCommand) X(readwriteCommand) X(dumpCommand) \
    X(objectCommand) X(memoryCommand) X(clientCommand) X(helloCommand) X(evalCommand) X(evalshaCommand) \
    X(slowlogCommand) X(scriptCommand) X(bitopCommand) X(bitcountCommand) X(bitposCommand) X(waitCommand) \
    X(geoaddCommand) X(georadiusCommand) X(georadiusroCommand) X(georadiusbymemberCommand) \
    X(georadiusbymemberroCommand) X(geohashCommand) X(geoposCommand) X(geodistCommand) X(geosearchCommand) \
    X(geosearchstoreCommand) X(pfselftestCommand) X(pfaddCommand) X(pfcountCommand) X(pfmergeCommand) \
    X(pfdebugCommand) X(xaddCommand) X(xrangeCommand) X(xrevrangeCommand) X(xlenCommand) X(xreadCommand) \
    X(xgroupCommand) X(xsetidCommand) X(xackCommand) X(xpendingCommand) X(xclaimCommand) \
    X(xautoclaimCommand) X(xinfoCommand) X(xdelCommand) X(xtrimCommand) X(latencyCommand) X(lolwutCommand) \
    X(aclCommand) X(stralgoCommand) X(resetCommand) X(failoverCommand) X(sortroCommand)

// Each name in the list becomes a weak declaration, so a handler that no linked object defines
// resolves to a null address instead of failing the link; populateCommandTable then gives that row
// flags and an id but leaves it out of both name tables.
#define X(h) __attribute__((weak)) void h(client *c);
ZOLVA_WEAK_HANDLERS(X)
#undef X

/* ------------------------------------------------------------------------ */
/* The table                                                                */
/* ------------------------------------------------------------------------ */

/* Columns: name, handler, arity, flag words (categories as "@name"), flags
 * (parsed), key procedure, first key, last key, key step, statistics, id.
 * The order fixes the ACL ids: new rows go at the end. */
zolvaCommand zolvaCommandTable[] = {
    {"module", moduleCommand, -2, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"get", getCommand, 2, "read-only fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getex", getexCommand, -2, "write fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getdel", getdelCommand, 2, "write fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"set", setCommand, -3, "write use-memory @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setnx", setnxCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setex", setexCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"psetex", psetexCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"append", appendCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"strlen", strlenCommand, 2, "read-only fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"del", delCommand, -2, "write @keyspace", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"unlink", unlinkCommand, -2, "write fast @keyspace", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"exists", existsCommand, -2, "read-only fast @keyspace", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"setbit", setbitCommand, 4, "write use-memory @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getbit", getbitCommand, 3, "read-only fast @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitfield", bitfieldCommand, -2, "write use-memory @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitfield_ro", bitfieldroCommand, -2, "read-only fast @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setrange", setrangeCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getrange", getrangeCommand, 4, "read-only @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"substr", getrangeCommand, 4, "read-only @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incr", incrCommand, 2, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"decr", decrCommand, 2, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"mget", mgetCommand, -2, "read-only fast @string", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"rpush", rpushCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpush", lpushCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpushx", rpushxCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpushx", lpushxCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"linsert", linsertCommand, 5, "write use-memory @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpop", rpopCommand, -2, "write fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpop", lpopCommand, -2, "write fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"brpop", brpopCommand, -3, "write no-script @list @blocking", 0, nullptr, 1, -2, 1, 0, 0, 0, 0, 0},
    {"brpoplpush", brpoplpushCommand, 4, "write use-memory no-script @list @blocking", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"blmove", blmoveCommand, 6, "write use-memory no-script @list @blocking", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"blpop", blpopCommand, -3, "write no-script @list @blocking", 0, nullptr, 1, -2, 1, 0, 0, 0, 0, 0},
    {"llen", llenCommand, 2, "read-only fast @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lindex", lindexCommand, 3, "read-only @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lset", lsetCommand, 4, "write use-memory @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lrange", lrangeCommand, 4, "read-only @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"ltrim", ltrimCommand, 4, "write @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpos", lposCommand, -3, "read-only @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lrem", lremCommand, 4, "write @list", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpoplpush", rpoplpushCommand, 3, "write use-memory @list", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"lmove", lmoveCommand, 5, "write use-memory @list", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"sadd", saddCommand, -3, "write use-memory fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"srem", sremCommand, -3, "write fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"smove", smoveCommand, 4, "write fast @set", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"sismember", sismemberCommand, 3, "read-only fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"smismember", smismemberCommand, -3, "read-only fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"scard", scardCommand, 2, "read-only fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"spop", spopCommand, -2, "write random fast @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"srandmember", srandmemberCommand, -2, "read-only random @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"sinter", sinterCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sinterstore", sinterstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sunion", sunionCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sunionstore", sunionstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sdiff", sdiffCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sdiffstore", sdiffstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"smembers", sinterCommand, 2, "read-only to-sort @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"sscan", sscanCommand, -3, "read-only random @set", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zadd", zaddCommand, -4, "write use-memory fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zincrby", zincrbyCommand, 4, "write use-memory fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrem", zremCommand, -3, "write fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebyscore", zremrangebyscoreCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebyrank", zremrangebyrankCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebylex", zremrangebylexCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zunionstore", zunionstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zinterstore", zinterstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zdiffstore", zdiffstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zunion", zunionCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zinter", zinterCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zdiff", zdiffCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zrange", zrangeCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrangestore", zrangestoreCommand, -5, "write use-memory @sortedset", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"zrangebyscore", zrangebyscoreCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrangebyscore", zrevrangebyscoreCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrangebylex", zrangebylexCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrangebylex", zrevrangebylexCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zcount", zcountCommand, 4, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zlexcount", zlexcountCommand, 4, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrange", zrevrangeCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zcard", zcardCommand, 2, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zscore", zscoreCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zmscore", zmscoreCommand, -3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrank", zrankCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrank", zrevrankCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zscan", zscanCommand, -3, "read-only random @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zpopmin", zpopminCommand, -2, "write fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zpopmax", zpopmaxCommand, -2, "write fast @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bzpopmin", bzpopminCommand, -3, "write no-script fast @sortedset @blocking", 0, nullptr, 1, -2, 1, 0, 0, 0, 0, 0},
    {"bzpopmax", bzpopmaxCommand, -3, "write no-script fast @sortedset @blocking", 0, nullptr, 1, -2, 1, 0, 0, 0, 0, 0},
    {"zrandmember", zrandmemberCommand, -2, "read-only random @sortedset", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hset", hsetCommand, -4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hsetnx", hsetnxCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hget", hgetCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hmset", hsetCommand, -4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hmget", hmgetCommand, -3, "read-only fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hincrby", hincrbyCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hincrbyfloat", hincrbyfloatCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hdel", hdelCommand, -3, "write fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hlen", hlenCommand, 2, "read-only fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hstrlen", hstrlenCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hkeys", hkeysCommand, 2, "read-only to-sort @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hvals", hvalsCommand, 2, "read-only to-sort @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hgetall", hgetallCommand, 2, "read-only random @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hexists", hexistsCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hrandfield", hrandfieldCommand, -2, "read-only random @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hscan", hscanCommand, -3, "read-only random @hash", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incrby", incrbyCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"decrby", decrbyCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incrbyfloat", incrbyfloatCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getset", getsetCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"mset", msetCommand, -3, "write use-memory @string", 0, nullptr, 1, -1, 2, 0, 0, 0, 0, 0},
    {"msetnx", msetnxCommand, -3, "write use-memory @string", 0, nullptr, 1, -1, 2, 0, 0, 0, 0, 0},
    {"randomkey", randomkeyCommand, 1, "read-only random @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"select", selectCommand, 2, "ok-loading fast ok-stale @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"swapdb", swapdbCommand, 3, "write fast @keyspace @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"move", moveCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"copy", copyCommand, -3, "write use-memory @keyspace", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"rename", renameCommand, 3, "write @keyspace", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"renamenx", renamenxCommand, 3, "write fast @keyspace", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"expire", expireCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"expireat", expireatCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pexpire", pexpireCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pexpireat", pexpireatCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"keys", keysCommand, 2, "read-only to-sort @keyspace @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"scan", scanCommand, -2, "read-only random @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"dbsize", dbsizeCommand, 1, "read-only fast @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"auth", authCommand, -2, "no-auth no-script ok-loading ok-stale fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ping", pingCommand, -1, "ok-stale fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"echo", echoCommand, 2, "fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"save", saveCommand, 1, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bgsave", bgsaveCommand, -1, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bgrewriteaof", bgrewriteaofCommand, 1, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"shutdown", shutdownCommand, -1, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"lastsave", lastsaveCommand, 1, "random fast ok-loading ok-stale @admin @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"type", typeCommand, 2, "read-only fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"multi", multiCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"exec", execCommand, 1, "no-script no-slowlog ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"discard", discardCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sync", syncCommand, 1, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"psync", syncCommand, -3, "admin no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"replconf", replconfCommand, -1, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flushdb", flushdbCommand, -1, "write @keyspace @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flushall", flushallCommand, -1, "write @keyspace @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sort", sortCommand, -2, "write use-memory @list @set @sortedset @dangerous", 0, sortGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"info", infoCommand, -1, "ok-loading ok-stale random @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"monitor", monitorCommand, 1, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ttl", ttlCommand, 2, "read-only fast random @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"touch", touchCommand, -2, "read-only fast @keyspace", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pttl", pttlCommand, 2, "read-only fast random @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"persist", persistCommand, 2, "write fast @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"slaveof", replicaofCommand, 3, "admin no-script ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"replicaof", replicaofCommand, 3, "admin no-script ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"role", roleCommand, 1, "ok-loading ok-stale no-script fast @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"debug", debugCommand, -2, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"config", configCommand, -2, "admin ok-loading ok-stale no-script", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"subscribe", subscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"psubscribe", psubscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"publish", publishCommand, 3, "pub-sub ok-loading ok-stale fast may-replicate", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"pubsub", pubsubCommand, -2, "pub-sub ok-loading ok-stale random", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"watch", watchCommand, -2, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"unwatch", unwatchCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"cluster", clusterCommand, -2, "admin ok-stale random", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"restore", restoreCommand, -4, "write use-memory @keyspace @dangerous", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"restore-asking", restoreCommand, -4, "write use-memory cluster-asking @keyspace @dangerous", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"migrate", migrateCommand, -6, "write random @keyspace @dangerous", 0, migrateGetKeys, 3, 3, 1, 0, 0, 0, 0, 0},
    {"asking", askingCommand, 1, "fast @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"readonly", readonlyCommand, 1, "fast @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"readwrite", readwriteCommand, 1, "fast @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"dump", dumpCommand, 2, "read-only random @keyspace", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"object", objectCommand, -2, "read-only random @keyspace", 0, nullptr, 2, 2, 1, 0, 0, 0, 0, 0},
    {"memory", memoryCommand, -2, "random read-only", 0, memoryGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"client", clientCommand, -2, "admin no-script random ok-loading ok-stale @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"hello", helloCommand, -1, "no-auth no-script fast ok-loading ok-stale @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"eval", evalCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"evalsha", evalshaCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"slowlog", slowlogCommand, -2, "admin random ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"script", scriptCommand, -2, "no-script may-replicate @scripting", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"time", timeCommand, 1, "random fast ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bitop", bitopCommand, -4, "write use-memory @bitmap", 0, nullptr, 2, -1, 1, 0, 0, 0, 0, 0},
    {"bitcount", bitcountCommand, -2, "read-only @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitpos", bitposCommand, -3, "read-only @bitmap", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"wait", waitCommand, 3, "no-script @keyspace", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"command", commandCommand, -1, "ok-loading ok-stale random @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"geoadd", geoaddCommand, -5, "write use-memory @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadius", georadiusCommand, -6, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadius_ro", georadiusroCommand, -6, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadiusbymember", georadiusbymemberCommand, -5, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadiusbymember_ro", georadiusbymemberroCommand, -5, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geohash", geohashCommand, -2, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geopos", geoposCommand, -2, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geodist", geodistCommand, -4, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geosearch", geosearchCommand, -7, "read-only @geo", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geosearchstore", geosearchstoreCommand, -8, "write use-memory @geo", 0, nullptr, 1, 2, 1, 0, 0, 0, 0, 0},
    {"pfselftest", pfselftestCommand, 1, "admin @hyperloglog", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"pfadd", pfaddCommand, -2, "write use-memory fast @hyperloglog", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pfcount", pfcountCommand, -2, "read-only may-replicate @hyperloglog", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pfmerge", pfmergeCommand, -2, "write use-memory @hyperloglog", 0, nullptr, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pfdebug", pfdebugCommand, -3, "admin write use-memory @hyperloglog", 0, nullptr, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xadd", xaddCommand, -5, "write use-memory fast random @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xrange", xrangeCommand, -4, "read-only @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xrevrange", xrevrangeCommand, -4, "read-only @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xlen", xlenCommand, 2, "read-only fast @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xread", xreadCommand, -4, "read-only @stream @blocking", 0, xreadGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"xreadgroup", xreadCommand, -7, "write @stream @blocking", 0, xreadGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"xgroup", xgroupCommand, -2, "write use-memory @stream", 0, nullptr, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xsetid", xsetidCommand, 3, "write use-memory fast @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xack", xackCommand, -4, "write fast random @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xpending", xpendingCommand, -3, "read-only random @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xclaim", xclaimCommand, -6, "write random fast @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xautoclaim", xautoclaimCommand, -6, "write random fast @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xinfo", xinfoCommand, -2, "read-only random @stream", 0, nullptr, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xdel", xdelCommand, -3, "write fast @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xtrim", xtrimCommand, -4, "write random @stream", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
    {"post", securityWarningCommand, -1, "ok-loading ok-stale read-only", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"host:", securityWarningCommand, -1, "ok-loading ok-stale read-only", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"latency", latencyCommand, -2, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"lolwut", lolwutCommand, -1, "read-only fast", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"acl", aclCommand, -2, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"stralgo", stralgoCommand, -2, "read-only @string", 0, lcsGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"reset", resetCommand, 1, "no-script ok-stale ok-loading fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"failover", failoverCommand, -1, "admin no-script ok-stale", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sort_ro", sortroCommand, -2, "read-only @list @set @sortedset @dangerous", 0, nullptr, 1, 1, 1, 0, 0, 0, 0, 0},
};

// Computed from the array itself, so adding a row needs no other edit; every loop over the table
// and the dict presizing use it, and row ids run from 0 to this value minus one.
const int zolvaCommandTableSize = (int)(sizeof(zolvaCommandTable) / sizeof(zolvaCommandTable[0]));

/* ------------------------------------------------------------------------ */
/* Name tables                                                              */
/* ------------------------------------------------------------------------ */

dictType commandTableDictType = {
    dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr, nullptr,
};

/* ------------------------------------------------------------------------ */
/* Flag words                                                               */
/* ------------------------------------------------------------------------ */

struct flagWord {
    // Matched without case by lookupFlagWord; in commandReplyFlags the same struct instead holds
    // the name COMMAND prints for the bits.
    const char *word;
    uint64_t bits; /* the flag and the categories it implies */
};

// Some words carry categories with them: "write" also sets the write category, "admin" sets both
// the admin and the dangerous categories and "fast" sets the fast category, so a row never needs
// to repeat those as "@" words.
static const flagWord commandFlagWords[] = {
    {"write", CMD_WRITE | CMD_CATEGORY_WRITE},
    {"read-only", CMD_READ_ONLY | CMD_CATEGORY_READ},
    {"use-memory", CMD_USE_MEMORY},
    {"admin", CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS},
    {"pub-sub", CMD_PUB_SUB | CMD_CATEGORY_PUBSUB},
    {"no-script", CMD_NO_SCRIPT},
    {"random", CMD_RANDOM},
    {"to-sort", CMD_TO_SORT},
    {"ok-loading", CMD_OK_LOADING},
    {"ok-stale", CMD_OK_STALE},
    {"no-monitor", CMD_NO_MONITOR},
    {"no-slowlog", CMD_NO_SLOWLOG},
    {"cluster-asking", CMD_CLUSTER_ASKING},
    {"fast", CMD_FAST | CMD_CATEGORY_FAST},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
};

// Resolves one word of a row's flag string into bits: an "@" word is looked up in the category
// table, any other word in commandFlagWords. Both matches ignore case, and *bits is written only
// on success, so a false return leaves the caller's value as it was.
static bool lookupFlagWord(const char *word, uint64_t *bits) {
    // The "@" is only a marker: the category name compared below starts one byte later, so
    // "@string" is matched against the entry named "string".
    if (word[0] == '@') {
        for (const commandCategory &cat : commandCategories) {
            if (!strcasecmp(cat.name, word + 1)) {
                *bits = cat.flag;
                return true;
            }
        }
        // An unknown category is reported like an unknown flag, which makes populateCommandTable
        // stop the server rather than drop the word.
        return false;
    }
    // Scanned in order and the first match wins, so two entries with the same word would leave the
    // second unreachable.
    for (const flagWord &f : commandFlagWords) {
        if (!strcasecmp(f.word, word)) {
            *bits = f.bits;
            return true;
        }
    }
    return false;
}

// Turns a row's flag string into c->flags; any unknown word makes it return C_ERR and leaves
// c->flags untouched. Example: "read-only fast @string" yields CMD_READ_ONLY, the read category,
// CMD_FAST, the fast category and the string category with no slow category, while "write
// @keyspace" yields the write flag, the write and keyspace categories and, lacking "fast", the
// slow category.
int populateCommandTableParseFlags(zolvaCommand *c, const char *strflags) {
    int argc;
    // The separator is a single space of length 1; a null result is treated like a bad word, so
    // nothing is assigned.
    sds *argv = sdssplitlen(strflags, (ssize_t)strlen(strflags), " ", 1, &argc);
    if (argv == nullptr) return C_ERR;

    uint64_t flags = 0;
    int retval = C_OK;
    // The retval test ends the loop at the first unknown word; the words after it are never looked
    // up.
    for (int j = 0; j < argc && retval == C_OK; j++) {
        const char *word = argv[j];
        uint64_t bits;
        // Two spaces in a row produce an empty piece, which is skipped rather than failing the
        // lookup.
        if (word[0] == '\0') continue; /* doubled spaces */
        if (lookupFlagWord(word, &bits))
            flags |= bits;
        else
            retval = C_ERR;
    }
    // The pieces are released on both the success and the failure path before the result is acted
    // on.
    sdsfreesplitres(argv, argc);
    if (retval == C_ERR) return C_ERR;

    // Every command lacking "fast" lands in the slow category, so each row belongs to exactly one
    // of the two.
    if (!(flags & CMD_CATEGORY_FAST)) flags |= CMD_CATEGORY_SLOW;
    // Assigned rather than ORed, so parsing the same row again yields the same flags instead of
    // piling up old bits.
    c->flags = flags;
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Building and looking up                                                  */
/* ------------------------------------------------------------------------ */

void populateCommandTable(void) {
    // Two indexes over the same rows: server.commands holds the current names that rename lines
    // can change, while orig_commands keeps the names as written in the table so a command stays
    // findable after a rename.
    server.commands = dictCreate(&commandTableDictType, nullptr);
    server.orig_commands = dictCreate(&commandTableDictType, nullptr);
    /* Sized once, so that no lookup ever pays for an incremental rehash. */
    dictExpand(server.commands, zolvaCommandTableSize);
    // Presizing to the full table size also covers rows skipped below for a null handler, so the
    // tables hold at most this many names.
    dictExpand(server.orig_commands, zolvaCommandTableSize);

    // Every row is processed, including those whose handler is absent, so flags and ids are valid
    // for the whole table.
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand *c = zolvaCommandTable + j;
        // A flag word with no entry in commandFlagWords or in the category table stops startup
        // here, which keeps typos in the table from silently dropping a flag.
        if (populateCommandTableParseFlags(c, c->sflags) == C_ERR) serverPanic("Unsupported command flag");
        // The id is the row index, which is why the table's header asks for new rows at the end:
        // inserting one in the middle would shift the id of every row after it.
        c->id = j;
        // A row whose weak handler was not linked is reachable by neither name table, so lookups
        // treat it as an unknown command.
        if (c->proc == nullptr) continue;

        // Each dict gets its own copy of the name as key, while both values point at the same
        // table row, so flag and statistics updates made through either lookup are seen by both.
        int retval1 = dictAdd(server.commands, sdsnew(c->name), c);
        int retval2 = dictAdd(server.orig_commands, sdsnew(c->name), c);
        // A name listed twice in the table, or two names equal without regard to case, makes
        // dictAdd fail and stops startup here.
        serverAssert(retval1 == DICT_OK && retval2 == DICT_OK);
    }

    // These cached rows are looked up by their current names in server.commands, so one whose
    // handler is absent from the build is stored as null; a later rename keeps the pointers valid
    // because it moves the same row under a new key.
    server.delCommand = lookupCommandByCString("del");
    server.multiCommand = lookupCommandByCString("multi");
    server.lpushCommand = lookupCommandByCString("lpush");
    server.lpopCommand = lookupCommandByCString("lpop");
    server.rpopCommand = lookupCommandByCString("rpop");
    server.zpopminCommand = lookupCommandByCString("zpopmin");
    server.zpopmaxCommand = lookupCommandByCString("zpopmax");
    server.sremCommand = lookupCommandByCString("srem");
    server.execCommand = lookupCommandByCString("exec");
    server.expireCommand = lookupCommandByCString("expire");
    server.pexpireCommand = lookupCommandByCString("pexpire");
    server.xclaimCommand = lookupCommandByCString("xclaim");
    server.xgroupCommand = lookupCommandByCString("xgroup");
    server.rpoplpushCommand = lookupCommandByCString("rpoplpush");
    server.lmoveCommand = lookupCommandByCString("lmove");
    // Called after the name tables are filled, and again by renameCommandInTable after each
    // rename, so that whatever depends on the table's contents learns of the change.
    commandTableChanged();
}

// Zeroes the time and the three call counters of every row, including rows with no handler and
// rows renamed away or removed from server.commands, since the loop walks the array and not the
// dict.
void resetCommandTableStats(void) {
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand *c = zolvaCommandTable + j;
        c->usec = 0;
        c->calls = 0;
        c->rejected_calls = 0;
        c->failed_calls = 0;
    }
}

// Finds only current names: a command renamed away, removed with an empty target or lacking a
// handler gives null here.
zolvaCommand *lookupCommand(sds name) { return (zolvaCommand *)dictFetchValue(server.commands, name); }

// Stamped into each cache entry that lookupCommandAndRemember fills, so a reader can compare an
// entry's stamp with this value to see whether the table may have changed since.
uint64_t commandTableGeneration = 0;

// Performs an ordinary lookup and, on a hit whose name fits the cache's name buffer, records the
// row, the generation and the name bytes; misses and long names are returned without touching the
// cache, so a previous entry survives them.
zolvaCommand *lookupCommandAndRemember(commandLookupCache *cache, sds name) {
    zolvaCommand *cmd = lookupCommand(name);
    size_t len = sdslen(name);
    // The length check keeps memcpy inside cache->name; the cast to uint8_t below relies on the
    // buffer being no larger than 255 bytes.
    if (cmd && len <= sizeof(cache->name)) {
        cache->cmd = cmd;
        // A later change to commandTableGeneration makes this entry's stamp differ from the
        // current value, which is how a stale entry can be told apart from a fresh one.
        cache->generation = commandTableGeneration;
        cache->len = (uint8_t)len;
        // The bytes are copied in the case the client sent and without a terminator; len is the
        // only record of where the name ends, so "get" is stored as the three bytes with len 3.
        memcpy(cache->name, name, len);
    }
    return cmd;
}

// The name is copied into a temporary sds because the dict keys are sds, and it is freed before
// returning; only current names are searched.
zolvaCommand *lookupCommandByCString(const char *s) {
    sds name = sdsnew(s);
    zolvaCommand *cmd = (zolvaCommand *)dictFetchValue(server.commands, name);
    sdsfree(name);
    return cmd;
}

// Tries current names first, then names as first written in the table, so a command renamed from
// "config" to "" is still found here under "config" even though lookupCommand returns null for it.
zolvaCommand *lookupCommandOrOriginal(sds name) {
    zolvaCommand *cmd = (zolvaCommand *)dictFetchValue(server.commands, name);
    if (!cmd) cmd = (zolvaCommand *)dictFetchValue(server.orig_commands, name);
    return cmd;
}

// Moves a command from its current name to another one, or with an empty target drops it from
// server.commands alone; orig_commands is never touched. On failure *err points at a static
// message and the table is unchanged.
int renameCommandInTable(const char *from, const char *to, const char **err) {
    sds oldname = sdsnew(from);
    zolvaCommand *cmd = lookupCommand(oldname);
    // The source must be a current name, so a second rename of the same original name, or a rename
    // of a command built without its handler, fails here.
    if (!cmd) {
        sdsfree(oldname);
        *err = "No such command in rename-command";
        return C_ERR;
    }
    /* Check the target first: a refused line must leave the table alone.
     * Renaming a command to its own name (in any case) is not a clash. */
    if (to[0] != '\0') {
        sds newname = sdsnew(to);
        // dictCompareKeys is true when the two names are equal under the table's own key
        // comparison, so the target clashes only when it names some other command. Example: "get"
        // to "GET" finds get itself and is accepted, while "get" to "set" is refused.
        bool clash = lookupCommand(newname) != nullptr && !dictCompareKeys(server.commands, oldname, newname);
        sdsfree(newname);
        if (clash) {
            sdsfree(oldname);
            *err = "Target command name already exists";
            return C_ERR;
        }
    }
    // Cannot fail, since the lookup above found this name; the key stored in the dict is a
    // separate copy, so oldname is still freed here.
    int retval = dictDelete(server.commands, oldname);
    serverAssert(retval == DICT_OK);
    sdsfree(oldname);
    if (to[0] != '\0') {
        // The row is re-inserted under its new name unchanged, so its id, flags, statistics and
        // the server's cached command pointers carry over; the clash check above is what
        // guarantees the add succeeds.
        retval = dictAdd(server.commands, sdsnew(to), cmd);
        serverAssert(retval == DICT_OK);
    }
    // Runs on both renames and removals, and only after the table has reached its new state.
    commandTableChanged();
    return C_OK;
}

// Applies the rename lines recorded while the configuration was read, in the order they were
// recorded, so "rename-command a b" followed by "rename-command b c" leaves the command under c,
// while the reverse order makes the second line fail because b does not exist yet.
void applyRenameCommandLines(void) {
    // No rename line was recorded, so the name tables stay as populateCommandTable built them.
    if (configRenameCommandLines == nullptr) return;
    listIter li;
    listNode *ln;
    listRewind(configRenameCommandLines, &li);
    while ((ln = listNext(&li)) != nullptr) {
        configDeferredLine *l = (configDeferredLine *)listNodeValue(ln);
        const char *err = nullptr;
        // Each recorded line is expected to hold its directive and the two names; argv[1] is the
        // current name and argv[2] the new one, possibly empty.
        serverAssert(l->argc == 3);
        // A failed rename is reported with its line number and text; the table stays as it was for
        // that line.
        if (renameCommandInTable(l->argv[1], l->argv[2], &err) == C_ERR) configReportLoadError(l->linenum, l->line, err);
    }
}

/* ------------------------------------------------------------------------ */
/* Key extraction                                                           */
/* ------------------------------------------------------------------------ */

getKeysResult::~getKeysResult() { getKeysFreeResult(this); }

// Makes room for numkeys positions and returns the array to write them into. Storage starts in the
// inline keysbuf and moves to the heap once more is needed; the inline contents up to numkeys are
// copied over. Example: with an inline size of MAX_KEYS_BUFFER and a request one larger, a heap
// array of that many ints is allocated. It never shrinks, and the returned pointer can change
// between calls.
int *getKeysPrepareResult(getKeysResult *result, int numkeys) {
    if (numkeys > result->size) {
        // Already on the heap: zrealloc keeps the existing entries.
        if (result->keys != result->keysbuf) {
            result->keys = (int *)zrealloc(result->keys, numkeys * sizeof(int));
        } else {
            result->keys = (int *)zmalloc(numkeys * sizeof(int));
            // Only the first result->numkeys entries are meaningful, so only those are carried
            // from the inline buffer into the new heap array.
            if (result->numkeys) memcpy(result->keys, result->keysbuf, result->numkeys * sizeof(int));
        }
        result->size = numkeys;
    }
    return result->keys;
}

// Frees only heap storage and points keys back at the inline buffer with its matching size, so the
// result can be filled again; a null result or one still using keysbuf is left as it is, and
// numkeys is not reset.
void getKeysFreeResult(getKeysResult *result) {
    if (result && result->keys != result->keysbuf) {
        zfree(result->keys);
        result->keys = result->keysbuf;
        result->size = MAX_KEYS_BUFFER;
    }
}

/* Option words are matched without case; an argument that is not a string
 * matches nothing. */
static bool argIs(robj *o, const char *word) { return sdsEncodedObject(o) && !strcasecmp((const char *)o->ptr, word); }

/* Counts in key procedures parse like atoi: anything but a number is 0. */
static long long argNumber(robj *o) {
    // An integer-encoded object keeps the number in the pointer field itself, so no parsing is
    // needed.
    if (o->encoding == OBJ_ENCODING_INT) return (long long)(long)o->ptr;
    // Any other encoding that is not a string is counted as 0, which every key procedure here then
    // rejects as an invalid count.
    if (!sdsEncodedObject(o)) return 0;
    // Parses a leading base-10 number and ignores the rest, so "3abc" gives 3 and "abc" gives 0;
    // out-of-range text is clamped by strtoll and then fails the callers' checks against argc.
    return strtoll((const char *)o->ptr, nullptr, 10);
}

// The shared "no keys" outcome: numkeys is reset so a reused result does not report stale
// positions, and the 0 return is what COMMAND GETKEYS reports as invalid arguments.
static int noKeys(getKeysResult *result) {
    result->numkeys = 0;
    return 0;
}

// Derives key positions from the row's firstkey, lastkey and keystep. A negative lastkey counts
// back from the end: BLPOP a b 0 has argc 4 and lastkey -2, so last is 2 and the keys are 1 and 2.
// MSET a 1 b 2 has argc 5, last 4 and step 2, giving keys 1 and 3.
int getKeysUsingCommandTable(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)argv;
    // A firstkey of 0 marks a row without fixed key positions, since position 0 is always the
    // command name.
    if (cmd->firstkey == 0) return noKeys(result);

    int last = cmd->lastkey;
    if (last < 0) last = argc + last;
    // This counts every argument in the range even when keystep exceeds 1, so room is reserved for
    // at least as many positions as the loop writes: MSET a 1 b 2 reserves 4 and fills 2.
    int count = last - cmd->firstkey + 1;
    // Happens when a negative lastkey reaches back before firstkey, e.g. DEL with no keys at all,
    // where last becomes 0 and count 0.
    if (count <= 0) return noKeys(result);

    int *keys = getKeysPrepareResult(result, count);
    int i = 0;
    for (int j = cmd->firstkey; j <= last; j += cmd->keystep) {
        if (j >= argc) {
            /* Without a fixed arity nothing checked argc against the key
             * positions before we got here: the command reports the error. */
            if ((cmd->flags & CMD_MODULE) || cmd->arity < 0) return noKeys(result);
            // A built-in row with a fixed arity has had argc checked before this point, so a
            // position past the end means the row's key columns disagree with its arity.
            serverPanic("Zolva built-in command declared keys positions not matching the arity requirements.");
        }
        keys[i++] = j;
    }
    // The loop can stop before reaching count, so numkeys is set from what was actually written.
    result->numkeys = i;
    return i;
}

// Routes key extraction: module commands with their own key function go through the module API,
// other commands with a key procedure use it, and everything else falls back to the table columns.
int getKeysFromCommand(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    if (cmd->flags & CMD_MODULE_GETKEYS) {
        // The module entry point is weak; in a build without it such a command reports no keys.
        if (moduleGetCommandKeysViaAPI) return moduleGetCommandKeysViaAPI(cmd, argv, argc, result);
        return noKeys(result);
    }
    // A module command's getkeys_proc is never called, even when set; only built-in rows use it.
    if (!(cmd->flags & CMD_MODULE) && cmd->getkeys_proc) return cmd->getkeys_proc(cmd, argv, argc, result);
    return getKeysUsingCommandTable(cmd, argv, argc, result);
}

// Mirrors the routing in getKeysFromCommand: keys are movable exactly when they come from a
// procedure rather than from the fixed columns, which is what COMMAND reports as "movablekeys".
int cmdHasMovableKeys(zolvaCommand *cmd) {
    return (cmd->getkeys_proc && !(cmd->flags & CMD_MODULE)) || (cmd->flags & CMD_MODULE_GETKEYS);
}

/* Keys at first .. first+n-1, optionally followed by one more position. */
static int keyRange(getKeysResult *result, int first, int n, int extra) {
    // An extra of 0 means none, which is safe because position 0 is the command name and never a
    // key. Example: ZUNIONSTORE d 2 a b gives first 3, n 2 and extra 1, so keys 3, 4 and then 1.
    int total = n + (extra > 0 ? 1 : 0);
    int *keys = getKeysPrepareResult(result, total);
    for (int i = 0; i < n; i++) keys[i] = first + i;
    if (extra > 0) keys[n] = extra;
    result->numkeys = total;
    return total;
}

/* ZUNIONSTORE dest numkeys key [key ...] ...: the sources, then dest. */
int zunionInterDiffStoreGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    long long n = argNumber(argv[2]);
    // The count must name at least one key and all of them must exist: ZUNIONSTORE d 5 a b has
    // argc 5, so n 5 is more than argc - 3 = 2 and no key is reported.
    if (n < 1 || n > argc - 3) return noKeys(result);
    return keyRange(result, 3, (int)n, 1);
}

/* ZUNION numkeys key [key ...] ... */
int zunionInterDiffGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    long long n = argNumber(argv[1]);
    // Same bounds with the count one position earlier, since there is no destination argument
    // before it.
    if (n < 1 || n > argc - 2) return noKeys(result);
    return keyRange(result, 2, (int)n, 0);
}

/* EVAL script numkeys key [key ...] arg [arg ...] */
int evalGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    long long n = argNumber(argv[2]);
    // EVAL s 0 gives n 0 and therefore no keys, so COMMAND GETKEYS reports a keyless script call
    // as invalid arguments.
    if (n < 1 || n > argc - 3) return noKeys(result);
    return keyRange(result, 3, (int)n, 0);
}

/* SORT key [BY pattern] [LIMIT offset count] [GET pattern ...] [STORE dest]:
 * patterns are not keys of this database slot, so only key and dest count. */
int sortGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    int store = 0;
    // Each option consumes its arguments so that a pattern or number equal to an option word is
    // not read as one. Example: SORT k LIMIT 0 10 STORE d skips 0 and 10, then takes position 6
    // for STORE, giving keys 1 and 6.
    for (int i = 2; i < argc; i++) {
        if (argIs(argv[i], "limit")) {
            i += 2;
        } else if (argIs(argv[i], "get") || argIs(argv[i], "by")) {
            i += 1;
        } else if (argIs(argv[i], "store") && i + 1 < argc) {
            // A later STORE replaces an earlier one, and a STORE with nothing after it is passed
            // over as a plain word.
            store = i + 1;
            i += 1;
        }
    }
    // Position 1 is always reported; the arity of -2 guarantees it exists.
    return keyRange(result, 1, 1, store);
}

/* MIGRATE host port key|"" db timeout [options] [KEYS key [key ...]] */
int migrateGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    // By default the single key is at position 3; only when that argument is an empty string does
    // a KEYS option replace it with everything after KEYS.
    int first = 3, num = 1;
    // Scanning starts at 6, after host, port, key, db and timeout. Example: MIGRATE h p "" 0 5000
    // KEYS a b has argc 9, so first is 7 and num 2.
    for (int i = 6; i < argc; i++) {
        if (argIs(argv[i], "keys") && sdsEncodedObject(argv[3]) && sdslen((sds)argv[3]->ptr) == 0) {
            first = i + 1;
            num = argc - first;
            break;
        }
    }
    // KEYS as the last argument leaves num 0, which is reported as no keys.
    if (num == 0) return noKeys(result);
    return keyRange(result, first, num, 0);
}

/* GEORADIUS key ... [STORE key] [STOREDIST key]: the last store option wins. */
int georadiusGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    int stored_key = 0;
    // Options start at position 5; each STORE or STOREDIST with a following argument records it
    // and skips it, so with both given the later one is the one reported. Example: GEORADIUS k 1 2
    // 3 m STORE d gives keys 1 and 7.
    for (int i = 5; i < argc; i++) {
        if ((argIs(argv[i], "store") || argIs(argv[i], "storedist")) && i + 1 < argc) {
            stored_key = i + 1;
            i++;
        }
    }
    return keyRange(result, 1, 1, stored_key);
}

/* STRALGO LCS [KEYS k1 k2 | STRINGS a b] ... */
int lcsGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    // STRINGS ends the search because the arguments that follow are literal strings; KEYS counts
    // only with two arguments after it. Example: STRALGO LCS KEYS a b has argc 5 and finds KEYS at
    // 2 with two more, so keys 3 and 4.
    for (int i = 1; i < argc; i++) {
        int moreargs = (argc - 1) - i;
        if (argIs(argv[i], "strings")) break;
        if (argIs(argv[i], "keys") && moreargs >= 2) return keyRange(result, i + 1, 2, 0);
    }
    return noKeys(result);
}

/* MEMORY USAGE key [SAMPLES n]; the other subcommands take no key. */
int memoryGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    // Only USAGE with a key argument names one; any other subcommand, or USAGE alone, reports
    // none.
    if (argc >= 3 && argIs(argv[1], "usage")) return keyRange(result, 2, 1, 0);
    return noKeys(result);
}

/* XREAD [COUNT n] [BLOCK ms] STREAMS key [key ...] id [id ...], and
 * XREADGROUP GROUP g c [COUNT n] [BLOCK ms] [NOACK] STREAMS ...: "streams"
 * may also be a group or consumer name, so the options are walked in order. */
int xreadGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    (void)cmd;
    // Walks the options from the front: COUNT and BLOCK take one value, GROUP takes two, NOACK
    // none, and the first other word ends the walk. Example: XREAD COUNT 2 STREAMS a b 0 0 has
    // argc 8, STREAMS at 3 and four arguments after it, so keys 4 and 5.
    int streams_pos = -1;
    for (int i = 1; i < argc; i++) {
        if (argIs(argv[i], "block") || argIs(argv[i], "count")) {
            i++;
        } else if (argIs(argv[i], "group")) {
            i += 2;
        } else if (argIs(argv[i], "noack")) {
            continue;
        } else if (argIs(argv[i], "streams")) {
            streams_pos = i;
            break;
        } else {
            // A word that is neither a known option nor STREAMS ends the walk, leaving streams_pos
            // at -1 and the command without keys.
            break;
        }
    }
    if (streams_pos == -1) return noKeys(result);
    int num = argc - streams_pos - 1;
    // The arguments after STREAMS are the keys followed by one id per key, so an odd or zero count
    // cannot be split and no keys are reported.
    if (num == 0 || num % 2 != 0) return noKeys(result);
    return keyRange(result, streams_pos + 1, num / 2, 0);
}

/* ------------------------------------------------------------------------ */
/* COMMAND                                                                  */
/* ------------------------------------------------------------------------ */

/* The names COMMAND shows for the flag bits, in the order it shows them. */
static const flagWord commandReplyFlags[] = {
    {"write", CMD_WRITE},
    {"readonly", CMD_READ_ONLY},
    {"denyoom", CMD_USE_MEMORY},
    {"admin", CMD_ADMIN},
    {"pubsub", CMD_PUB_SUB},
    {"noscript", CMD_NO_SCRIPT},
    {"random", CMD_RANDOM},
    {"sort_for_script", CMD_TO_SORT},
    {"loading", CMD_OK_LOADING},
    {"stale", CMD_OK_STALE},
    {"skip_monitor", CMD_NO_MONITOR},
    {"skip_slowlog", CMD_NO_SLOWLOG},
    {"asking", CMD_CLUSTER_ASKING},
    {"fast", CMD_FAST},
    {"no_auth", CMD_NO_AUTH},
    {"may_replicate", CMD_MAY_REPLICATE},
};

// Writes one command's description as a seven-element array: name, arity, flag set, first key,
// last key, key step and category set. A null command, as COMMAND INFO gives for an unknown name,
// becomes a single null.
void addReplyCommand(client *c, zolvaCommand *cmd) {
    if (!cmd) {
        addReplyNull(c);
        return;
    }

    addReplyArrayLen(c, 7);
    // The table name is shown, not the name the command may have been renamed to.
    addReplyBulkCString(c, cmd->name);
    addReplyLongLong(c, cmd->arity);

    int movable = cmdHasMovableKeys(cmd);
    // Set lengths must precede their elements, so flags are counted before any of them is written;
    // "movablekeys" adds one and is written last.
    int nflags = movable ? 1 : 0;
    for (const flagWord &f : commandReplyFlags)
        if (cmd->flags & f.bits) nflags++;
    addReplySetLen(c, nflags);
    for (const flagWord &f : commandReplyFlags)
        if (cmd->flags & f.bits) addReplyStatus(c, f.word);
    if (movable) addReplyStatus(c, "movablekeys");

    // The raw table columns are shown, so a command whose keys come from a procedure, such as
    // zunion, reports 0, 0 and 0 here.
    addReplyLongLong(c, cmd->firstkey);
    addReplyLongLong(c, cmd->lastkey);
    addReplyLongLong(c, cmd->keystep);

    // Categories get the same count-then-write treatment, each sent as "@" followed by the
    // category name.
    int ncat = 0;
    for (const commandCategory &cat : commandCategories)
        if (cmd->flags & cat.flag) ncat++;
    addReplySetLen(c, ncat);
    for (const commandCategory &cat : commandCategories) {
        if (cmd->flags & cat.flag) {
            sds s = sdscatlen(sdsnewlen("@", 1), cat.name, strlen(cat.name));
            addReplyStatusLength(c, s, sdslen(s));
            sdsfree(s);
        }
    }
}

// Runs COMMAND GETKEYS: argv[2] is the inspected command's name, so argc here counts from that
// name on and every key position is offset by 2 when replying.
static void commandGetKeys(client *c) {
    zolvaCommand *cmd = lookupCommand((sds)c->argv[2]->ptr);
    int argc = c->argc - 2;

    if (!cmd) {
        addReplyError(c, "Invalid command specified");
        return;
    }
    // Rejects commands that have neither key columns nor any procedure to find keys, before arity
    // is checked.
    if (cmd->getkeys_proc == nullptr && cmd->firstkey == 0 && !(cmd->flags & CMD_MODULE_GETKEYS)) {
        addReplyError(c, "The command has no key arguments");
        return;
    }
    // A positive arity must match exactly and a negative one is a minimum: COMMAND GETKEYS SET k v
    // gives argc 3, which meets SET's arity of -3.
    if ((cmd->arity > 0 && cmd->arity != argc) || argc < -cmd->arity) {
        addReplyError(c, "Invalid number of arguments specified for command");
        return;
    }

    // The result's destructor releases any heap storage the key procedures allocated, on both
    // reply paths.
    getKeysResult result;
    // A call that yields no keys is answered as invalid arguments, even for a command that validly
    // names none in this form.
    if (!getKeysFromCommand(cmd, c->argv + 2, argc, &result)) {
        addReplyError(c, "Invalid arguments specified for command");
    } else {
        addReplyArrayLen(c, result.numkeys);
        // Positions are relative to the inspected command's name, which sits at argv[2].
        for (int j = 0; j < result.numkeys; j++) addReplyBulk(c, c->argv[result.keys[j] + 2]);
    }
}

// Dispatches COMMAND on its argument count and first word; HELP and COUNT need exactly two
// arguments, GETKEYS at least three, and anything else gets a syntax error.
void commandCommand(client *c) {
    if (c->argc == 2 && !strcasecmp((const char *)c->argv[1]->ptr, "help")) {
        const char *help[] = {
            "(no subcommand)",
            "    Return details about all Zolva commands.",
            "COUNT",
            "    Return the total number of commands in this Zolva server.",
            "GETKEYS <full-command>",
            "    Return the keys from a full Zolva command.",
            "INFO [<command-name> ...]",
            "    Return details about multiple Zolva commands.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 1) {
        // Lists one entry per current name, so commands renamed away, removed by an empty target
        // or built without a handler are not shown.
        addReplyArrayLen(c, (long)dictSize(server.commands));
        dictIter it(server.commands, false);
        while (dictEntry *de = it.next()) addReplyCommand(c, (zolvaCommand *)dictGetVal(de));
    } else if (!strcasecmp((const char *)c->argv[1]->ptr, "info")) {
        // One element per requested name, so COMMAND INFO with no names replies with an empty
        // array and an unknown name gives a null element.
        addReplyArrayLen(c, c->argc - 2);
        for (int i = 2; i < c->argc; i++) addReplyCommand(c, lookupCommand((sds)c->argv[i]->ptr));
    } else if (!strcasecmp((const char *)c->argv[1]->ptr, "count") && c->argc == 2) {
        // Counts current names only, matching the listing above.
        addReplyLongLong(c, (long long)dictSize(server.commands));
    } else if (!strcasecmp((const char *)c->argv[1]->ptr, "getkeys") && c->argc >= 3) {
        commandGetKeys(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
