// The window tests run headless, in one locale and time zone, so that texts
// with formatted numbers and dates are the same on every machine.

#include <QApplication>

#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include "UI/TolvanWindow.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    ucal_setDefaultTimeZone(u"UTC", &status);
    if (U_FAILURE(status))
        return 70;

    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    tolvan::ui::configureApplication(application);
    return RUN_ALL_TESTS();
}
