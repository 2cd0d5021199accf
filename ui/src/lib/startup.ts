// The start-up sequence App runs once when it is mounted.
import { checkForUpdate, isOnboardingNeeded, startSessionOrchestration } from './automation';
import { initBluetooth, initMonitor, initOverlay, initSession, initSettings, initTimer } from './init';
import { logError } from './log';
import { openOnboarding as defaultOpenOnboarding } from './onboarding';
import { LOG } from './texts';
import { initTheme } from './theme';
import { subscribeUpdateToast } from './update-toast';

let started = false;

export async function runStartup(openOnboarding: () => Promise<void> = defaultOpenOnboarding): Promise<void> {
  if (started) return;
  started = true;
  // Started in this order without waiting in between; each keeps its own steps in sequence.
  const inits = [initBluetooth(), initMonitor(), initSession(), initTimer(), initOverlay(), initTheme(), initSettings()];
  const results = await Promise.allSettled(inits);
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) {
    logError(LOG.startup, failed.reason);
    return;
  }
  startSessionOrchestration();
  subscribeUpdateToast();
  void checkForUpdate();
  if (isOnboardingNeeded()) await openOnboarding();
}
