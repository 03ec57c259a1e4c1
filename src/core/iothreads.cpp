/* iothreads: parallel read and write phases driven by the main thread. */
#include "core/iothreads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/networking.h"
#include "net/connection.h"

static pthread_t io_threads[IO_THREADS_MAX_NUM];
static pthread_mutex_t io_threads_mutex[IO_THREADS_MAX_NUM];
/* Written by the main thread to hand a list over, zeroed by the owner when
 * done: the only hand-off signal, so it is atomic. */
static std::atomic<unsigned long> io_threads_pending[IO_THREADS_MAX_NUM];
static std::atomic<int> io_threads_op{IO_THREADS_OP_READ};
static list *io_threads_list[IO_THREADS_MAX_NUM];
static int io_threads_active = 0;
static int io_threads_num = 1; /* as started; the configuration may not change it later */
static long long stat_io_reads_processed = 0;
static long long stat_io_writes_processed = 0;

int ioThreadsActive(void) { return io_threads_active; }
long long ioThreadedReadsProcessed(void) { return stat_io_reads_processed; }
long long ioThreadedWritesProcessed(void) { return stat_io_writes_processed; }

static unsigned long getIOPendingCount(int i) { return io_threads_pending[i].load(std::memory_order_acquire); }
static void setIOPendingCount(int i, unsigned long count) {
    io_threads_pending[i].store(count, std::memory_order_release);
}

static void *IOThreadMain(void *myid) {
    long id = (long)myid;
    char thdname[16];
    snprintf(thdname, sizeof(thdname), "io_thd_%ld", id);
    pthread_setname_np(pthread_self(), thdname);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    networkingMarkIOThread();

    while (true) {
        /* Spinning keeps the hand-off fast under load... */
        for (int j = 0; j < 1000000; j++)
            if (getIOPendingCount((int)id) != 0) break;
        /* ...and the mutex parks us when the main thread stopped the threads. */
        if (getIOPendingCount((int)id) == 0) {
            pthread_mutex_lock(&io_threads_mutex[id]);
            pthread_mutex_unlock(&io_threads_mutex[id]);
            continue;
        }
        serverAssert(getIOPendingCount((int)id) != 0);

        listIter li;
        listNode *ln;
        listRewind(io_threads_list[id], &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            int op = io_threads_op.load(std::memory_order_relaxed);
            if (op == IO_THREADS_OP_WRITE) {
                writeToClient(c, 0);
            } else if (op == IO_THREADS_OP_READ) {
                readQueryFromClient(c->conn);
            } else {
                serverPanic("io_threads_op value is unknown");
            }
        }
        listEmpty(io_threads_list[id]);
        setIOPendingCount((int)id, 0);
    }
    return nullptr;
}

void initThreadedIO(void) {
    io_threads_active = 0;
    io_threads_num = server.io_threads_num;
    if (io_threads_num <= 1) return;
    if (io_threads_num > IO_THREADS_MAX_NUM) {
        serverLog(LL_WARNING, "Fatal: too many I/O threads configured. The maximum number is %d.",
                  IO_THREADS_MAX_NUM);
        exit(1);
    }
    for (int i = 0; i < io_threads_num; i++) {
        io_threads_list[i] = listCreate();
        if (i == 0) continue; /* the main thread */
        pthread_mutex_init(&io_threads_mutex[i], nullptr);
        setIOPendingCount(i, 0);
        pthread_mutex_lock(&io_threads_mutex[i]); /* starts parked */
        if (pthread_create(&io_threads[i], nullptr, IOThreadMain, (void *)(long)i) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize IO thread.");
            exit(1);
        }
    }
}

void killIOThreads(void) {
    for (int j = 1; j < io_threads_num; j++) {
        if (pthread_equal(io_threads[j], pthread_self())) continue;
        if (pthread_cancel(io_threads[j]) == 0) {
            int err = pthread_join(io_threads[j], nullptr);
            if (err == 0)
                serverLog(LL_WARNING, "IO thread(tid:%lu) terminated", (unsigned long)io_threads[j]);
            else
                serverLog(LL_WARNING, "IO thread(tid:%lu) can not be joined: %s", (unsigned long)io_threads[j],
                          strerror(err));
        }
    }
}

static void startThreadedIO(void) {
    serverAssert(io_threads_active == 0);
    for (int j = 1; j < io_threads_num; j++) pthread_mutex_unlock(&io_threads_mutex[j]);
    io_threads_active = 1;
}

static void stopThreadedIO(void) {
    /* Clients queued for a read must not wait for threads that stop. */
    handleClientsWithPendingReadsUsingThreads();
    serverAssert(io_threads_active == 1);
    for (int j = 1; j < io_threads_num; j++) pthread_mutex_lock(&io_threads_mutex[j]);
    io_threads_active = 0;
}

int stopThreadedIOIfNeeded(void) {
    if (io_threads_num == 1) return 1;
    unsigned long pending = listLength(server.clients_pending_write);
    if (pending < (unsigned long)io_threads_num * 2) {
        if (io_threads_active) stopThreadedIO();
        return 1;
    }
    return 0;
}

/* Deals the clients over the lists, runs one phase and waits for its end. */
static void runPhase(list *clients, int op) {
    listIter li;
    listNode *ln;
    int item_id = 0;
    listRewind(clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        listAddNodeTail(io_threads_list[item_id % io_threads_num], c);
        item_id++;
    }

    io_threads_op.store(op, std::memory_order_relaxed);
    for (int j = 1; j < io_threads_num; j++) setIOPendingCount(j, listLength(io_threads_list[j]));

    listRewind(io_threads_list[0], &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (op == IO_THREADS_OP_WRITE)
            writeToClient(c, 0);
        else
            readQueryFromClient(c->conn);
    }
    listEmpty(io_threads_list[0]);

    while (true) {
        unsigned long pending = 0;
        for (int j = 1; j < io_threads_num; j++) pending += getIOPendingCount(j);
        if (pending == 0) break;
    }
    releaseReplyRefsFromIOThreads();
}

int handleClientsWithPendingWritesUsingThreads(void) {
    int processed = (int)listLength(server.clients_pending_write);
    if (processed == 0) return 0;

    if (io_threads_num == 1 || stopThreadedIOIfNeeded()) return handleClientsWithPendingWrites();
    if (!io_threads_active) startThreadedIO();

    /* Closing clients are dropped; the rest leave the pending list. */
    list *batch = listCreate();
    listIter li;
    listNode *ln;
    listRewind(server.clients_pending_write, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        c->flags &= ~CLIENT_PENDING_WRITE;
        listUnlinkNode(server.clients_pending_write, ln); /* the node is the client's own */
        /* A protected client gets its write handler back when unprotected. */
        if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_PROTECTED)) continue;
        listAddNodeTail(batch, c);
    }

    runPhase(batch, IO_THREADS_OP_WRITE);

    /* What did not fit in the socket goes out from the write handler. */
    listRewind(batch, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (c->flags & CLIENT_CLOSE_ASAP) continue;
        if (clientHasPendingReplies(c) && connSetWriteHandler(c->conn, sendReplyToClient) == C_ERR)
            freeClientAsync(c);
    }
    listRelease(batch);
    stat_io_writes_processed += processed;
    return processed;
}

int postponeClientRead(client *c) {
    if (io_threads_active && server.io_threads_do_reads && !(c->flags & (CLIENT_MASTER | CLIENT_REPLICA)) &&
        !(c->flags & (CLIENT_PENDING_READ | CLIENT_BLOCKED | CLIENT_PROTECTED | CLIENT_CLOSE_ASAP))) {
        c->flags |= CLIENT_PENDING_READ;
        c->pending_read_node.value = c;
        listLinkNodeHead(server.clients_pending_read, &c->pending_read_node);
        return 1;
    }
    return 0;
}

int handleClientsWithPendingReadsUsingThreads(void) {
    if (listLength(server.clients_pending_read) == 0) return 0;
    /* Without running threads the list holds clients read in the last
     * iteration, each with its first command parsed: only the batch is left. */
    if (io_threads_active && server.io_threads_do_reads) {
        int processed = (int)listLength(server.clients_pending_read);
        runPhase(server.clients_pending_read, IO_THREADS_OP_READ);
        stat_io_reads_processed += processed;
    }
    return processClientsWithPendingReads();
}
