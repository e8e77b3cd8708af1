// Every upload task ends: against a devcloud that refuses, fails, drops,
// floods or trickles, a task completes in bounded time, each piece lost is
// reported by name and devcloud holds the rest. Then the client's hardening:
// no user information in logs, system proxies, HTTPS trust.

#include "KxCloudTestSupport.h"

#include "IKxNetWorkManager.h"
#include "KxMerioErrors.h"
#include "KxModuleClound.h"
#include "KxNetrelayConfig.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class CloudEndings : public KxCloudTest {
protected:
    static void SetUpTestSuite()
    {
        // Short bounds so that giving up takes seconds, not ten minutes.
        s_extraIni = QStringList({"MonitorIntervalMs=200", "RequestTimeoutMs=1500", "RetryLimitMs=2500"});
        KxCloudTest::SetUpTestSuite();
    }

    /// A fresh manager and module reading a version.ini of these lines.
    void rebuild(const QStringList &cloudLines)
    {
        QFile f(m_work + QStringLiteral("/version.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("[Cloud]\n" + cloudLines.join('\n') + "\n").toUtf8());
        f.close();
        useVersionIni(f.fileName());
    }

    /// Offers a segment or snapshot, remembering its bytes.
    QString offer(const QString &key, int segment)
    {
        const QString path = segment < 0 ? m_segDir + '/' + key + "-1.jpg" : this->segment(key, segment);
        if (segment < 0) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(3000, 'j'));
        }
        m_sent.insert(QFileInfo(path).fileName(), readAll(path));
        return path;
    }

    /// Pieces of the key stored in dataDir with the bytes that were sent.
    int storedPieces(const QString &dataDir, const QString &key) const
    {
        int n = 0;
        for (QDirIterator it(dataDir, {key + "*"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            n += m_sent.contains(it.fileName()) && m_sent.value(it.fileName()) == readAll(path) ? 1 : 0;
        }
        return n;
    }

    QMap<QString, QByteArray> m_sent;
};

struct Ending {
    const char *name;
    const char *path, *method, *kind;  // the fault rule ("" path: none)
    int count, status, ms;
    bool secondMissing;   // segment 1 is deleted before it is offered
    QStringList givenUp;  // suffixes (after the key) of the pieces reported
    int stored;           // pieces devcloud holds at the end
    bool closed;          // the classroom got its completion notice
    int minRequests, maxRequests;  // under the faulted path (-1: no limit)
};

const QStringList kAll = {".000.ts", ".001.ts", "-1.jpg"};
const char kRecord[] = "api/merioclass/merioclassroom";

class CloudEnding : public CloudEndings, public ::testing::WithParamInterface<Ending> {};

TEST_P(CloudEnding, TaskEndsAndReportsWhatWasLost)
{
    const Ending e = GetParam();
    const QString key = QString::fromLatin1(QCryptographicHash::hash(e.name, QCryptographicHash::Md5).toHex());
    if (*e.path) {
        ASSERT_TRUE(s_cloud->addFault(e.path, e.kind, e.count, e.status, e.ms, e.method));
    }
    m_module->start(key, e.name);
    // The opening playlist is answered first, so that a one-off rule hits it.
    ASSERT_TRUE(kxWaitUntil([&] {
        const QJsonArray puts = requests("PUT", "storage/");
        return !puts.isEmpty() && puts.first().toObject().contains("end");
    }, 10000));
    const QString s0 = offer(key, 0), s1 = offer(key, 1), photo = offer(key, -1);
    if (e.secondMissing)
        QFile::remove(s1);
    m_module->uploadVideo(s0.toUtf8().constData(), 1.0);
    m_module->uploadVideo(s1.toUtf8().constData(), 1.0);
    m_module->uploadPhoto(photo.toUtf8().constData());
    m_module->stop(false);

    ASSERT_TRUE(waitNoTask(30000)) << "task never ended";
    EXPECT_TRUE(m_module->isUploadDone());
    QStringList reported, expected;
    for (const auto &err : m_cb.errors)
        reported << QString::number(err.first) + " " + err.second;
    for (const QString &suffix : e.givenUp)
        expected << QString::number(KxMerioErrors::OPERATION_FAILURE) + " upload failed: " + key + suffix;
    reported.sort();
    expected.sort();
    EXPECT_EQ(expected, reported);
    EXPECT_EQ(e.givenUp.size(), m_module->givenUpFiles(key).size());
    EXPECT_EQ(e.stored, storedPieces(s_cloud->dataDir(), key));
    if (e.closed) {
        // The notice goes out as the task ends; failed ones are sent again.
        ASSERT_FALSE(m_cb.qrCodes.isEmpty());
        const QString id = m_cb.qrCodes.first().section("id=", 1);
        EXPECT_TRUE(kxWaitUntil([&] { return s_cloud->admin("classroom", {{"id", id}})["done"].toBool(); }, 10000));
    } else {
        EXPECT_TRUE(requests("POST", "api/merioclass/sendsure").isEmpty());
    }
    ASSERT_TRUE(waitJournalSettled(5000));
    const int sent = *e.path ? requests(e.method, e.path).size() : 0;
    EXPECT_GE(sent, e.minRequests);
    EXPECT_TRUE(e.maxRequests < 0 || sent <= e.maxRequests) << sent;
}

INSTANTIATE_TEST_SUITE_P(Fault, CloudEnding, ::testing::Values(
    // Refused for good: every piece given up at its first answer.
    Ending{"put403", "storage/", "PUT", "status", -1, 403, 0, false, kAll, 0, false, 4, 4},
    // The opening playlist refused: the next playlist opens the classroom.
    Ending{"openingPut403", "storage/", "PUT", "status", 1, 403, 0, false, {}, 3, true, 6, 6},
    Ending{"fileMissing", "", "", "", 0, 0, 0, true, {".001.ts"}, 2, true, 0, -1},
    // Passing failures: tried again, then given up at the bound.
    Ending{"put503", "storage/", "PUT", "status", -1, 503, 0, false, kAll, 0, false, 8, -1},
    Ending{"put503Twice", "storage/", "PUT", "status", 2, 503, 0, false, {}, 3, true, 8, -1},
    // Refused records give their pieces up; failed ones are sent again.
    // (Playlist records go out one at a time, a newer list replacing one
    // still waiting, so their number depends on timing.)
    Ending{"recordRefused", kRecord, "POST", "fail", -1, 0, 0, false, kAll, 3, false, 2, 3},
    Ending{"record503Twice", kRecord, "POST", "status", 2, 503, 0, false, {}, 3, true, 4, -1},
    Ending{"recordDropped", kRecord, "POST", "drop", -1, 0, 0, false, kAll, 3, false, 3, -1},
    Ending{"noticeFailsTwice", "api/merioclass/sendsure", "POST", "status", 2, 500, 0, false, {}, 3, true, 3, 3},
    // Oversized and trickled answers end at the bound and are tried again.
    Ending{"recordTooLarge", kRecord, "POST", "huge", 1, 0, 0, false, {}, 3, true, 3, -1},
    Ending{"putAnswerTrickles", "storage/", "PUT", "trickle", 1, 0, 200, false, {}, 3, true, 7, -1}),
    [](const ::testing::TestParamInfo<Ending> &i) { return std::string(i.param.name); });

TEST_F(CloudEndings, SystemProxyCarriesTheTrafficAndSecretsStayOutOfLogs)
{
    // The service's name is never resolved here: the proxy (devcloud, which
    // takes absolute request targets) is asked for it.
    const QByteArray oldProxy = qgetenv("http_proxy");
    qputenv("http_proxy", s_cloud->url().toUtf8());
    rebuild({"ServerUrl=http://kxuser:kxsecret@cloud.invalid/"});
    const QString key = QStringLiteral("5ec7e75ec7e75ec7e75ec7e75ec7e75e");
    ASSERT_TRUE(startRecording(key, "secret"));
    m_module->uploadVideo(offer(key, 0).toUtf8().constData(), 1.0);
    m_module->stop(false);
    ASSERT_TRUE(waitNoTask(20000));
    EXPECT_EQ(1, storedPieces(s_cloud->dataDir(), key));
    EXPECT_TRUE(m_module->notUploadList().isEmpty());
    EXPECT_TRUE(m_net->connectivityProbe()->isReachable(3000)) << "the probe takes the proxy too";
    EXPECT_FALSE(m_log->lines().filter("cloud.invalid").isEmpty()) << "the URLs are logged";
    EXPECT_TRUE(m_log->lines().filter("kxsecret").isEmpty()) << m_log->lines().filter("kxsecret").join('\n').toStdString();

    // Switched off, and for loopback, connections are direct.
    KxNetrelayConfig cfg = KxNetrelayConfig::load();
    EXPECT_EQ(QNetworkProxy::HttpProxy, cfg.proxyFor(QUrl("http://cloud.invalid/")).type());
    EXPECT_EQ(QNetworkProxy::NoProxy, cfg.proxyFor(QUrl(s_cloud->url())).type());
    cfg.useSystemProxy = false;
    EXPECT_EQ(QNetworkProxy::NoProxy, cfg.proxyFor(QUrl("http://cloud.invalid/")).type());
    qputenv("http_proxy", oldProxy);
}

TEST_F(CloudEndings, HttpsTrustsOnlyConfiguredAuthoritiesAndNeverDowngrades)
{
    const QString cert = m_work + "/cert.pem", privateKey = m_work + "/key.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", privateKey, "-out", cert});
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0) << openssl.readAllStandardError().toStdString();
    KxDevCloud tls;
    QString why;
    ASSERT_TRUE(tls.start(&why, {"--bucket", s_bucket, "--tls-cert", cert, "--tls-key", privateKey})) << why.toStdString();
    const QString key = QStringLiteral("7157715771577157715771577157715a");

    // Not trusted: refused like an unreachable service.
    rebuild({"ServerUrl=" + tls.url()});
    m_module->start(key, "untrusted");
    ASSERT_TRUE(kxWaitUntil([&] { return m_log->contains({"KxModuleClound::sltHttpConnectError"}); }, 10000));
    EXPECT_TRUE(kxWaitUntil([&] { return !m_cb.net.isEmpty() && !m_cb.net.last(); }, 5000));
    // Its bucket query is sent again while the bound lasts; nothing is stored.
    EXPECT_FALSE(m_module->isUploadDone());
    EXPECT_EQ(0, storedPieces(tls.dataDir(), key));

    // Trusted through CaBundle; the plain-http StorageUrl is not followed
    // (the server speaks TLS only, so a stored file proves it).
    rebuild({"ServerUrl=" + tls.url(), "CaBundle=" + cert, "StorageUrl=" + QString(tls.url()).replace("https:", "http:")});
    EXPECT_EQ("https", KxNetrelayConfig::load().storageUrl.scheme());
    ASSERT_TRUE(startRecording(key, "trusted"));
    m_module->uploadVideo(offer(key, 0).toUtf8().constData(), 1.0);
    m_module->stop(false);
    ASSERT_TRUE(waitNoTask(20000));
    EXPECT_TRUE(m_cb.errors.isEmpty());
    EXPECT_TRUE(m_cb.net.last());
    EXPECT_EQ(1, storedPieces(tls.dataDir(), key));
}

} // namespace
