#include "ConfigurationManager.h"

ConfigurationManager::ConfigurationManager() {}

ConfigurationManager::~ConfigurationManager() {}

ConfigurationManager* ConfigurationManager::getDefaultInstance() {
    static ConfigurationManager* instance = new ConfigurationManager; // never destroyed on purpose
    return instance;
}
