import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { settle } from './harness';
import { openWizard, wizardApp } from './onboarding-helpers';

const HOST = 'api.halvo.test';

beforeEach(() => vi.stubEnv('VITE_HALVO_API_HOST', HOST));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
});

function fetchAnswering(answer: () => Response | Promise<Response>) {
  const spy = vi.fn((_url: string, _init: RequestInit) => Promise.resolve(answer()));
  vi.stubGlobal('fetch', spy);
  return spy;
}

const json = (status: number, body: string | null) => () => new Response(body, { status });

describe('submitEmailOptIn', () => {
  test('one POST to the API host: the trimmed address, the time with milliseconds, the source', async () => {
    vi.useFakeTimers({ now: new Date('2026-12-16T14:05:09.007Z') });
    const { optin } = await wizardApp();
    const spy = fetchAnswering(json(200, null));
    expect(await optin.submitEmailOptIn('  me@halvo.test\t')).toEqual({ ok: true });
    expect(spy).toHaveBeenCalledTimes(1);
    const [url, init] = spy.mock.calls[0];
    expect(url).toBe('https://api.halvo.test/v1/email/optin');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json' });
    expect(init.credentials).toBe('omit');
    expect(init.body).toBe('{"email":"me@halvo.test","optedInAt":"2026-12-16T14:05:09.007Z","source":"onboarding"}');
  });

  test.each([
    ['a blank inside', 'me @halvo.test'],
    ['no at sign', 'me.halvo.test'],
    ['two at signs', 'me@@halvo.test'],
    ['two at signs apart', 'me@x@halvo.test'],
    ['no dot after the at sign', 'me@halvo'],
    ['nothing before the at sign', '@halvo.test'],
  ])('%s is refused without a request', async (_name, address) => {
    const { optin } = await wizardApp();
    const spy = fetchAnswering(json(200, null));
    expect(await optin.submitEmailOptIn(address)).toEqual({ ok: false, error: 'invalid_email' });
    expect(optin.isValidEmail(address)).toBe(false);
    expect(spy).not.toHaveBeenCalled();
  });

  test('further dots on both sides of the at sign are fine', async () => {
    const { optin } = await wizardApp();
    expect(optin.isValidEmail(' first.last@mail.halvo.test ')).toBe(true);
  });

  // [case, answer, result, console warning]
  test.each([
    ['201 is accepted', json(201, null), { ok: true }, null],
    ['204 is accepted', json(204, null), { ok: true }, null],
    ['400 is a server error', json(400, '{"error":"bad"}'), { ok: false, error: 'server' }, 'marketing optin: server returned 400'],
    ['500 is a server error', json(500, null), { ok: false, error: 'server' }, 'marketing optin: server returned 500'],
    ['429 with 2.1 s waits 3 s', json(429, '{"retryAfter":2.1}'), { ok: false, error: 'rate_limited', retryAfter: 3 }, null],
    ['429 with 0 waits 1 s', json(429, '{"retryAfter":0}'), { ok: false, error: 'rate_limited', retryAfter: 1 }, null],
    ['429 with a negative wait waits 1 s', json(429, '{"retryAfter":-4}'), { ok: false, error: 'rate_limited', retryAfter: 1 }, null],
    ['429 without the key waits 60 s', json(429, '{}'), { ok: false, error: 'rate_limited', retryAfter: 60 }, null],
    ['429 with a text value waits 60 s', json(429, '{"retryAfter":"5"}'), { ok: false, error: 'rate_limited', retryAfter: 60 }, null],
    ['429 with a body that is not JSON waits 60 s', json(429, 'slow down'), { ok: false, error: 'rate_limited', retryAfter: 60 }, null],
    ['429 without a body waits 60 s', json(429, null), { ok: false, error: 'rate_limited', retryAfter: 60 }, null],
    ['a refused request is a network error', () => Promise.reject(new TypeError('Failed to fetch')), { ok: false, error: 'network' }, 'marketing optin: network error'],
  ] as const)('%s', async (_name, answer, result, warning) => {
    const { optin } = await wizardApp();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetchAnswering(answer as () => Response);
    expect(await optin.submitEmailOptIn('me@halvo.test')).toEqual(result);
    if (warning) expect(warn.mock.calls[0][0]).toBe(warning);
    else expect(warn).not.toHaveBeenCalled();
  });

  test('without an API host in the build the answer is the network error at once and nothing is sent', async () => {
    vi.stubEnv('VITE_HALVO_API_HOST', '');
    const { optin } = await wizardApp();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const spy = fetchAnswering(json(200, null));
    expect(await optin.submitEmailOptIn('me@halvo.test')).toEqual({ ok: false, error: 'network' });
    expect(spy).not.toHaveBeenCalled();
    expect(warn.mock.calls[0][0]).toBe('marketing optin: network error');
  });

  test('a request without an answer after 15 s is aborted and counts as the network error', async () => {
    vi.useFakeTimers();
    const { optin } = await wizardApp();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let signal: AbortSignal | undefined;
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => {
      signal = init.signal ?? undefined;
      return new Promise((_res, rej) => signal!.addEventListener('abort', () => rej(signal!.reason)));
    });
    let result: unknown = 'pending';
    void optin.submitEmailOptIn('me@halvo.test').then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(14_999);
    expect(result).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ ok: false, error: 'network' });
    expect(signal!.aborted).toBe(true);
    expect(warn.mock.calls[0][0]).toBe('marketing optin: network error');
  });
});

describe('the e-mail step', () => {
  async function emailStep(answer: () => Response | Promise<Response>) {
    const app = await wizardApp({ dom: true });
    const spy = fetchAnswering(answer);
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'email' }));
    await settle();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    return { app, spy };
  }
  const field = () => document.getElementById('onboarding-email') as HTMLInputElement;
  const message = () => document.querySelector('[data-testid="email-error"]')?.textContent ?? null;
  const primary = () => document.querySelector<HTMLButtonElement>('[data-testid="wizard-primary"]')!;

  // [case, answer, typed, message shown, step after, marketingOptIn]
  test.each([
    ['accepted', json(200, null), 'me@halvo.test', null, 'telemetry', true],
    ['invalid address, nothing sent', json(200, null), 'me@halvo', "That doesn't look like a valid email.", 'email', false],
    ['network', () => Promise.reject(new TypeError('offline')), 'me@halvo.test', "Couldn't reach the server. Try again, or skip this step.", 'email', false],
    ['rate limited', json(429, '{"retryAfter":2.1}'), 'me@halvo.test', 'Slow down. Try again in 3s, or skip.', 'email', false],
    ['server error', json(503, null), 'me@halvo.test', 'Server hiccup on my end. Try again in a bit, or skip.', 'email', false],
  ] as const)('Enter, %s', async (_name, answer, typed, shown, after, optedIn) => {
    const { app, spy } = await emailStep(answer as () => Response);
    await app.dom.fireEvent.input(field(), { target: { value: typed } });
    expect(primary().textContent).toBe(typed === 'me@halvo' ? 'Continue' : 'Subscribe & continue');
    await app.dom.fireEvent.keyDown(field(), { key: 'Enter' });
    await settle();
    const s = get(app.onboarding.wizardState);
    expect([message(), s.currentStep, s.marketingOptIn, s.emailSubmitState]).toEqual([shown, after, optedIn, shown ? 'error' : 'ok']);
    expect(spy).toHaveBeenCalledTimes(typed === 'me@halvo' ? 0 : 1);
    if (shown) {
      // An edit takes the message away at once.
      await app.dom.fireEvent.input(field(), { target: { value: typed + 'x' } });
      expect([message(), get(app.onboarding.wizardState).emailSubmitState]).toEqual([null, 'idle']);
    }
  });

  test('an empty field moves on without a request and the finish stores the opt-in false', async () => {
    const { app, spy } = await emailStep(json(200, null));
    await app.dom.fireEvent.input(field(), { target: { value: '   ' } });
    await app.dom.fireEvent.click(primary());
    await settle();
    expect(get(app.onboarding.wizardState).currentStep).toBe('telemetry');
    expect(spy).not.toHaveBeenCalled();
    await app.onboarding.finishOnboarding('skipped');
    expect(app.mock.calls.find((c) => c.cmd === 'update_app_settings')!.args.next).toMatchObject({ marketingEmailOptIn: false });
  });
});
