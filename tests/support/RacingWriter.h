#pragma once
// Another writer of the test's database beside the program, in a root
// session of its own: another copy of the guide that checks and takes the
// place of a rule at the same moment as the program.
#include "platform/SqlConnection.h"
#include "support/RootSession.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <mysql.h>

// Another copy of the guide writing a rule for a showing at the same time as
// the program: a root session of its own, set up as the program sets up its
// sessions (REPEATABLE READ), that opens a transaction and checks the place
// with the program's locking read before the program applies. A thread then
// sends its INSERT once the program's INSERT is under way (told by the
// program's fault hook) and the program's session waits for a lock, or the
// program's apply has returned, and commits right after the INSERT.
class RacingWriter : public RootSession {
public:
    using RootSession::RootSession;
    ~RacingWriter()
    {
        programDone();
        if (thread_.joinable())
            thread_.join();
    }
    bool connect() { return RootSession::connect() && run("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"); }
    // Opens the transaction, runs 'first' in it, and checks the place of a
    // rule for chanid at startdate and starttime as the program does; the
    // place must be free.
    bool begin(int chanid, const char* starttime, const QByteArray& first = {},
               const char* startdate = "2026-12-15")
    {
        if (!run("START TRANSACTION") || (!first.isEmpty() && !run(first)))
            return false;
        const QByteArray check = "SELECT recordid FROM record WHERE chanid = " + QByteArray::number(chanid)
            + " AND starttime = '" + starttime + "' AND startdate = '" + startdate + "' LOCK IN SHARE MODE";
        if (mysql_real_query(mysql_, check.constData(), static_cast<unsigned long>(check.size())) != 0)
            return fail(check.constData());
        MYSQL_RES* res = mysql_store_result(mysql_);
        const bool free = res && mysql_num_rows(res) == 0;
        if (res)
            mysql_free_result(res);
        if (!free)
            error_ = "the place is not free: " + check;
        return free;
    }
    // Starts the thread that inserts rule (values for recordid, type, chanid,
    // starttime, startdate, title) against the program's session.
    void race(quint64 programSession, const QByteArray& rule)
    {
        thread_ = std::thread([this, programSession, rule] { insert(programSession, rule); });
    }
    // From the program's fault hook, on the program's thread, before its INSERT.
    void programAtInsert()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        atInsert_ = true;
        changed_.notify_all();
    }
    void programDone()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    // Waits for the thread; the server's error number for the INSERT, 0 when
    // it was written.
    unsigned int insertError()
    {
        programDone();
        if (thread_.joinable())
            thread_.join();
        return insertError_;
    }
    bool sawProgramWaiting() const { return sawWaiting_; }

private:
    void insert(quint64 programSession, const QByteArray& rule)
    {
        const QDeadlineTimer deadline(10000);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(),
                                [this] { return atInsert_ || done_; });
        }
        const QByteArray waiting = "SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = "
            + QByteArray::number(programSession) + " AND trx_state = 'LOCK WAIT'";
        while (!sawWaiting_ && !finished() && !deadline.hasExpired()) {
            if (mysql_real_query(mysql_, waiting.constData(), static_cast<unsigned long>(waiting.size())) != 0)
                break;
            if (MYSQL_RES* res = mysql_store_result(mysql_)) {
                if (MYSQL_ROW row = mysql_fetch_row(res))
                    sawWaiting_ = QByteArray(row[0]) != "0";
                mysql_free_result(res);
            }
            // The server fills innodb_trx afresh only once it has gone unread
            // for 100 ms: read more often, it keeps showing the first snapshot.
            if (!sawWaiting_)
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        const QByteArray sql =
            "INSERT INTO record (recordid, type, chanid, starttime, startdate, title) VALUES (" + rule + ")";
        insertError_ = mysql_real_query(mysql_, sql.constData(), static_cast<unsigned long>(sql.size())) == 0
            ? 0u
            : mysql_errno(mysql_);
        run("COMMIT");
    }
    bool finished()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool atInsert_ = false;
    bool done_ = false;
    std::atomic<bool> sawWaiting_{false};
    unsigned int insertError_ = 0;
};

// A fault hook that tells the racing writer when the program sends its INSERT.
inline TSQLConnection::FaultHook ReleaseAtInsert(RacingWriter& other)
{
    return [&other](const QByteArray& sql) {
        if (sql.startsWith("INSERT INTO `record`"))
            other.programAtInsert();
        return TSQLConnection::Fault::None;
    };
}

