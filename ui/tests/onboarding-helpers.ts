// A fresh front end with the onboarding modules and a host that answers what the wizard calls.
import { freshApp, settle } from './harness';

export async function wizardApp(options: { dom?: boolean; consent?: boolean | 'fail' } = {}) {
  const app = await freshApp({ dom: options.dom });
  const consent = options.consent ?? true;
  app.mock.handle('telemetry_get_consent', () => (consent === 'fail' ? Promise.reject('store unreadable') : consent));
  app.mock.answer('telemetry_set_consent', null);
  app.mock.handle('update_app_settings', (a) => a.next);
  app.mock.answer('telemetry_track', null);
  const onboarding = await import('../src/lib/onboarding');
  const optin = await import('../src/lib/optin');
  const texts = await import('../src/lib/onboarding-texts');
  return { ...app, onboarding, optin, otexts: texts };
}

export type WizardApp = Awaited<ReturnType<typeof wizardApp>>;

/** Opens the wizard and, with `dom`, shows it the way App does. */
export async function openWizard(app: WizardApp) {
  await app.onboarding.openOnboarding();
  if (app.dom) {
    const W = (await import('../src/components/onboarding/OnboardingWizard.svelte')).default;
    app.dom.render(W);
  }
  await settle();
}

/** The usage events sent, in order, as [event, props]. */
export const events = (app: WizardApp) =>
  app.mock.calls.filter((c) => c.cmd === 'telemetry_track').map((c) => [c.args.event, c.args.props] as const);
