// The e-mail news sign-up of the onboarding's e-mail step: one request straight from the web
// view to the maker's API host. The address is never kept anywhere but the wizard's draft.
import { get } from 'svelte/store';
import { logWarn } from './log';
import { holdSubmission, nextStep, wizardState } from './onboarding';
import { ONBOARDING_LOG, OPTIN_MESSAGES } from './onboarding-texts';

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const DEFAULT_RETRY_AFTER_SECS = 60;
/** A request without an answer by then counts as unreachable. */
export const OPTIN_TIMEOUT_MS = 15_000;

export type OptInError = 'invalid_email' | 'network' | 'rate_limited' | 'server';
export type OptInResult = { ok: true } | { ok: false; error: Exclude<OptInError, 'rate_limited'> } | { ok: false; error: 'rate_limited'; retryAfter: number };

// The API host is a build setting; a build without one sends nothing.
function apiHost(): string {
  return String(import.meta.env.VITE_HALVO_API_HOST ?? '').trim();
}

export function emailOptInEndpoint(): string | null {
  const host = apiHost();
  return host ? `https://${host}/v1/email/optin` : null;
}

export function isValidEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text.trim());
}

export async function readRetryAfter(answer: Response): Promise<number> {
  try {
    const body: unknown = JSON.parse(await answer.text());
    const v = body !== null && typeof body === 'object' ? (body as Record<string, unknown>).retryAfter : undefined;
    if (typeof v === 'number' && Number.isFinite(v)) return Math.max(1, Math.ceil(v));
  } catch {
    // no body or not JSON: the default below
  }
  return DEFAULT_RETRY_AFTER_SECS;
}

export async function submitEmailOptIn(address: string): Promise<OptInResult> {
  const email = address.trim();
  if (!isValidEmail(email)) return { ok: false, error: 'invalid_email' };
  const endpoint = emailOptInEndpoint();
  if (!endpoint) {
    logWarn(ONBOARDING_LOG.optinNetwork, new Error('no API host in this build'));
    return { ok: false, error: 'network' };
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error('no answer within 15 s')), OPTIN_TIMEOUT_MS);
  let answer: Response;
  try {
    answer = await fetch(endpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email, optedInAt: new Date().toISOString(), source: 'onboarding' }),
      credentials: 'omit',
      signal: abort.signal,
    });
  } catch (e) {
    logWarn(ONBOARDING_LOG.optinNetwork, e);
    return { ok: false, error: 'network' };
  } finally {
    clearTimeout(timer);
  }
  if (answer.status === 429) return { ok: false, error: 'rate_limited', retryAfter: await readRetryAfter(answer) };
  if (answer.status >= 200 && answer.status <= 299) return { ok: true };
  logWarn(ONBOARDING_LOG.optinServer(answer.status));
  return { ok: false, error: 'server' };
}

export function optInMessage(r: Exclude<OptInResult, { ok: true }>): string {
  return r.error === 'rate_limited' ? OPTIN_MESSAGES.rate_limited(r.retryAfter) : OPTIN_MESSAGES[r.error];
}

export async function submitEmailStep(): Promise<{ ok: boolean }> {
  const s = get(wizardState);
  const email = s.emailDraft.trim();
  if (email === '' || s.emailSubmitState === 'ok') return { ok: true };
  if (s.emailSubmitState === 'submitting') return { ok: false };
  if (!isValidEmail(email)) {
    wizardState.update((w) => ({ ...w, emailSubmitState: 'error', emailSubmitError: OPTIN_MESSAGES.invalid_email }));
    return { ok: false };
  }
  wizardState.update((w) => ({ ...w, emailSubmitState: 'submitting', emailSubmitError: null }));
  // A finish waits for this whole step, so the flag it stores includes the answer.
  const run = (async () => {
    const r = await submitEmailOptIn(email);
    if (r.ok) {
      wizardState.update((w) => ({ ...w, emailSubmitState: 'ok', emailSubmitError: null, marketingOptIn: true }));
      return { ok: true };
    }
    wizardState.update((w) => ({ ...w, emailSubmitState: 'error', emailSubmitError: optInMessage(r) }));
    return { ok: false };
  })();
  holdSubmission(run);
  return run;
}

export async function submitEmailAndContinue(): Promise<void> {
  const r = await submitEmailStep();
  if (r.ok) nextStep();
}
