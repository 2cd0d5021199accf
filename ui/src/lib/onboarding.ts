// Gap for the onboarding wizard: it replaces this with the function that opens the wizard and
// settles when the wizard has been opened. Until then start-up opens nothing.
export async function openOnboarding(): Promise<void> {}
