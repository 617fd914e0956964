// The body of the main service's start sequence: the components the installation
// lists under Startup\Components, then the maintainer, the shared thread pool, the
// management-agent connector, the scan pipeline's component holder and the update
// watcher. The first failure is thrown as HRXEx and ends the sequence.
#pragma once

#define STARTUP_COMPONENTS_KEY L"SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components"
#define APPLICATION_ROOT_KEY L"SOFTWARE\\Norvane\\Kyrix for Exchange"
#define SUITE_ROOT_KEY L"SOFTWARE\\Norvane\\Strata Suite"

class CStartupLoader {
public:
    void LoadStartups();
};
