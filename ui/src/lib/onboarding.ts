// The onboarding wizard's state and moves. The steps only read and write these stores; the
// consent and the two settings the wizard owns are stored once, when it ends.
import { get, writable } from 'svelte/store';
import { getTelemetryConsent, setTelemetryConsent, trackEvent, updateSettings } from './commands';
import { logError, logWarn } from './log';
import { DONE, ONBOARDING_LOG } from './onboarding-texts';

export type StepName = 'welcome' | 'sensor' | 'usage' | 'obs' | 'desktop' | 'theme' | 'email' | 'telemetry' | 'done';
export type UsageIntent = 'stream' | 'desktop' | 'both';
export type EmailSubmitState = 'idle' | 'submitting' | 'ok' | 'error';

export interface WizardState {
  currentStep: StepName;
  usageIntent: UsageIntent | null;
  selectedThemeName: string | null;
  emailDraft: string;
  marketingOptIn: boolean;
  telemetryOptIn: boolean;
  firstBpmReported: boolean;
  startedAt: number | null;
  elapsedMs: number | null;
  emailSubmitState: EmailSubmitState;
  emailSubmitError: string | null;
}

export const freshWizardState = (telemetryOptIn = true): WizardState => ({
  currentStep: 'welcome',
  usageIntent: null,
  selectedThemeName: null,
  emailDraft: '',
  marketingOptIn: false,
  telemetryOptIn,
  firstBpmReported: false,
  startedAt: null,
  elapsedMs: null,
  emailSubmitState: 'idle',
  emailSubmitError: null,
});

export const wizardState = writable<WizardState>(freshWizardState());
export const wizardOpen = writable<boolean>(false);

export const ALL_ONBOARDING_STEPS: readonly StepName[] = Object.freeze([
  'welcome', 'sensor', 'usage', 'obs', 'desktop', 'theme', 'email', 'telemetry', 'done',
]);

export function onboardingSteps(intent: UsageIntent | null): StepName[] {
  return ALL_ONBOARDING_STEPS.filter(
    (s) => (s !== 'obs' || intent === 'stream' || intent === 'both') && (s !== 'desktop' || intent === 'desktop' || intent === 'both'),
  );
}

export const stepIndex = (s: WizardState) => onboardingSteps(s.usageIntent).indexOf(s.currentStep);
export const stepCount = (s: WizardState) => onboardingSteps(s.usageIntent).length;

// One opening finishes once, however often Skip, Escape or "Get started" arrive; a submission
// of the e-mail step that is still under way is waited for before the flag is stored.
let finishing = false;
let pendingSubmission: Promise<unknown> | null = null;

/** The e-mail step hands its running submission here so that a finish can wait for it. */
export function holdSubmission(p: Promise<unknown>): void {
  pendingSubmission = p;
  void p.finally(() => {
    if (pendingSubmission === p) pendingSubmission = null;
  }).catch(() => {});
}

export async function openOnboarding(): Promise<void> {
  let consent = true;
  try {
    consent = await getTelemetryConsent();
  } catch (e) {
    logWarn(ONBOARDING_LOG.readConsent, e);
  }
  finishing = false;
  wizardState.set(freshWizardState(consent));
  wizardOpen.set(true);
  void trackEvent('onboarding_started');
}

export function goToStep(target: StepName): void {
  wizardState.update((s) => {
    void trackEvent('onboarding_step_completed', { step: s.currentStep });
    const elapsedMs = target === 'done' && s.elapsedMs === null && s.startedAt !== null ? Date.now() - s.startedAt : s.elapsedMs;
    return { ...s, elapsedMs, currentStep: target };
  });
}

export function nextStep(): void {
  if (finishing || !get(wizardOpen)) return;
  const s = get(wizardState);
  const steps = onboardingSteps(s.usageIntent);
  const i = steps.indexOf(s.currentStep);
  if (i === -1 || i === steps.length - 1) return;
  if (s.startedAt === null) wizardState.set({ ...s, startedAt: Date.now() });
  goToStep(steps[i + 1]);
}

export function previousStep(): void {
  if (finishing) return;
  const s = get(wizardState);
  const i = stepIndex(s);
  if (i <= 0) return;
  wizardState.set({ ...s, currentStep: onboardingSteps(s.usageIntent)[i - 1] });
}

export async function finishOnboarding(reason: 'completed' | 'skipped'): Promise<void> {
  if (finishing) return;
  finishing = true;
  if (pendingSubmission) await pendingSubmission.catch(() => {});
  const s = get(wizardState);
  try {
    await setTelemetryConsent(s.telemetryOptIn);
  } catch (e) {
    logWarn(ONBOARDING_LOG.persistConsent, e);
  }
  try {
    await updateSettings({ onboardingCompleted: true, marketingEmailOptIn: s.marketingOptIn });
  } catch (e) {
    logError(ONBOARDING_LOG.persistFlag, e);
  }
  if (reason === 'completed') {
    const props: Record<string, unknown> = { at_step: s.currentStep, sensor_paired: s.firstBpmReported };
    if (s.elapsedMs !== null) props.duration_seconds = Math.round(s.elapsedMs / 1000);
    void trackEvent('onboarding_completed', props);
  } else {
    void trackEvent('onboarding_skipped', { at_step: s.currentStep });
  }
  wizardOpen.set(false);
}

const clock = (t: number) => `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}`;

/** The header's time since the first forward move, held at 99:59. */
export function chronoText(startedAt: number, now: number): string {
  return clock(Math.min(5999, Math.max(0, Math.floor((now - startedAt) / 1000))));
}

/** The done step's line; null while the tour was not timed. */
export function doneLine(s: Pick<WizardState, 'elapsedMs' | 'firstBpmReported'>): string | null {
  if (s.elapsedMs === null) return null;
  const t = Math.max(0, Math.floor(s.elapsedMs / 1000));
  const text = clock(t);
  if (!s.firstBpmReported) return DONE.unpaired(text);
  if (t < 180) return DONE.onTarget(text);
  if (t < 360) return DONE.slow(text);
  return DONE.slowest(text);
}

/** The maker's web site for the support and privacy links, a build setting. */
export const WEB_SITE = String(import.meta.env.VITE_HALVO_WEB_SITE || 'https://halvo.example').replace(/\/+$/, '');

/** The fullscreen demo video takes Escape for itself while it is open. */
export const videoFullscreen = writable<boolean>(false);
