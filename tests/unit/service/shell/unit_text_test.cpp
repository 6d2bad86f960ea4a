// The systemd unit korvexctl install writes (and the package ships).
#include <gtest/gtest.h>

#include <sstream>

#include "service/shell/UnitInstaller.h"

namespace korvex {
namespace {

TEST(UnitText, RunsAsTheServiceUserUnderEveryHardeningDirective) {
    const std::string unit = UnitText("/usr/sbin/KorvexSrv", "/var/lib/korvex");
    // Each expected line is searched with a leading newline and its own trailing newline, so it
    // must be a whole line of the unit, not a fragment of a longer directive.
    for (const char* line :
         {"ExecStart=\"/usr/sbin/KorvexSrv\"\n", "Environment=\"KORVEX_HOME=/var/lib/korvex\"\n", "User=korvex\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ReadWritePaths=\"/var/lib/korvex\"\n",
          "ProtectHome=yes\n", "PrivateTmp=yes\n", "PrivateDevices=yes\n",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "Restart=on-failure\n", "TimeoutStopSec=60\n",
          "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << "missing " << line << "in\n" << unit;
    // the capability is granted only when a relay port below 1024 needs it
    EXPECT_EQ(unit.find("\nAmbientCapabilities="), std::string::npos);
}

// Under /root, ProtectHome=yes would make the binary and its folder inaccessible to the service,
// so the unit must fall back to read-only there instead.
TEST(UnitText, SourceBuildUnderAHomeFolderStaysVisible) {
    const std::string unit = UnitText("/root/src/build/KorvexSrv", "/root/src/build");
    EXPECT_NE(unit.find("\nProtectHome=read-only\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("\nProtectHome=yes\n"), std::string::npos);
}

TEST(UnitText, TemplateKeepsEachInstanceInItsOwnFolder) {
    const std::string unit = TemplateUnitText("/usr/sbin/KorvexSrv", "/var/lib/korvex");
    // %i is systemd's instance name, so each instance of the template gets its own KORVEX_HOME
    // subfolder.
    EXPECT_NE(unit.find("\nEnvironment=\"KORVEX_HOME=/var/lib/korvex/%i\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nReadWritePaths=\"/var/lib/korvex/%i\"\n"), std::string::npos) << unit;
    // the same hardening as the main unit
    const std::string main = UnitText("/usr/sbin/KorvexSrv", "/var/lib/korvex");
    for (const char* line : {"\nUser=korvex\n", "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // The template may differ from the main unit only by "/%i" on two paths plus one " (%i)": 3 *
    // 2 + 5 = 11 extra characters.
    EXPECT_EQ(unit.size(), main.size() + std::string("/%i").size() * 2 + std::string(" (%i)").size());
}

// systemd reads % as the start of a specifier, so a literal percent in a path must come out
// doubled, as in "/srv/100%%".
TEST(UnitText, PercentInAPathIsNoSpecifier) {
    const std::string unit = UnitText("/opt/k%20/KorvexSrv", "/srv/100%");
    EXPECT_NE(unit.find("\nExecStart=\"/opt/k%%20/KorvexSrv\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nReadWritePaths=\"/srv/100%%\"\n"), std::string::npos) << unit;
}

}  // namespace
}  // namespace korvex
