// The standard error box: what a handler's error shows, through the
// application object's Invoke.
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "support/AppFixture.h"

#include <QtTest>
#include <stdexcept>

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    // The expected box title in errorBox depends on this title being set once before any test
    // runs.
    void initTestCase() { TApplication::SetTitle(QStringLiteral("Zelvik EPG")); }
    void errorBox_data();
    void errorBox();
    void abortShowsNothing();
};

void TestApplication::errorBox_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // 0: conversion error, 1: database error, 2: std::runtime_error, 3: an int.
    QTest::newRow("full stop appended") << 0 << "'x' is not a valid date" << "'x' is not a valid date.";
    // The rows expect a full stop appended only when the last character sorts above '.': the quote
    // (0x27) sorts below it and stays bare, the digit '2' (0x32) sorts above and gains one.
    QTest::newRow("ends with a full stop") << 1 << "Lost connection." << "Lost connection.";
    QTest::newRow("ends below the full stop") << 1 << "Duplicate entry '5'" << "Duplicate entry '5'";
    QTest::newRow("ends with a digit") << 1 << "error 2013" << "error 2013.";
    QTest::newRow("empty message") << 0 << "" << "";
    QTest::newRow("a foreign exception shows no text") << 2 << "std::runtime_error text" << "";
    QTest::newRow("a thrown int shows no text") << 3 << "" << "";
}

void TestApplication::errorBox()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    BoxRecorder boxes;
    // Each kind throws a different type, covering the program's own errors, a standard exception
    // and a non-exception value; Invoke must report failure for every one.
    const bool ok = TApplication::Invoke([&] {
        switch (kind) {
        case 0: throw EConvertError(message);
        case 1: throw EDatabaseError(message);
        case 2: throw std::runtime_error(message.toStdString());
        default: throw 42;
        }
    });
    QVERIFY(!ok);
    // Whatever was thrown, exactly one critical box with only an Ok button is requested per failed
    // call.
    QCOMPARE(boxes.boxes().size(), 1);
    const BoxRequest& box = boxes.boxes().front();
    QCOMPARE(box.text, shown);
    QCOMPARE(box.title, QStringLiteral("Zelvik EPG"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestApplication::abortShowsNothing()
{
    BoxRecorder boxes;
    // EAbort makes Invoke return false without a box, and the empty call after it returns true and
    // adds none.
    QVERIFY(!TApplication::Invoke([] { throw EAbort(QStringLiteral("quiet")); }));
    QVERIFY(TApplication::Invoke([] {}));
    QVERIFY(boxes.boxes().isEmpty());
}

QTEST_MAIN(TestApplication)
#include "tst_application.moc"
