// The deploy command's driver.
#ifndef WEXIL_DEPLOY_H_
#define WEXIL_DEPLOY_H_

namespace wexil {

// Reads the project file, works out the derived names, runs the setup sequence unless
// `skipSetup`, uploads the site, invalidates the CDN cache and prints the site's address. Returns
// only when the whole run succeeded; every failure ends the process.
void runDeploy(bool skipSetup, bool autoRegister);

}  // namespace wexil

#endif  // WEXIL_DEPLOY_H_
