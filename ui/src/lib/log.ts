// Front-end failures go to the web view's console: a fixed text, then the error value.
export const logError = (text: string, ...error: unknown[]) => console.error(text, ...error);
export const logWarn = (text: string, ...error: unknown[]) => console.warn(text, ...error);
export const logInfo = (text: string, ...value: unknown[]) => console.info(text, ...value);
