// Every fixed text of the style page, shared by its components and tests.

export const STYLE = {
  themeTitle: 'App theme',
  themeDescription: 'Light, dark, or follow your system.',
  themeLabels: { dark: 'DARK', light: 'LIGHT', system: 'SYSTEM' },
  windowTitle: 'Overlay window',
  windowHint: 'Resize and move the in-game overlay',
  width: 'Width (px)',
  height: 'Height (px)',
  resetOverlay: 'Reset overlay',
  shortcutLabel: 'Move shortcut (hold & drag)',
  recording: 'Press a combo… (Esc to cancel)',
  resetShortcut: 'Reset',
  libraryTitle: 'Skin library',
  importSkin: 'Import skin',
  desktopTitle: 'Desktop overlay',
  desktopHint: 'Transparent skin shown on top of your game',
  obsTitle: 'OBS stream overlay',
  obsHint: 'Browser-source skin for OBS and Streamlabs',
  empty: 'No skin available. Import one to get started.',
  active: 'ACTIVE',
  /** On a live preview whose page was ended (it hung or crashed). */
  previewStopped: 'PREVIEW STOPPED',
  deleteTooltip: 'Delete overlay',
  deleteLabel: (name: string) => `Delete ${name}`,
  deleteTitle: 'Delete this skin?',
  deleteMessage: (name: string) => `The skin "${name}" will be removed from this machine. This cannot be undone.`,
  deleteError: (name: string, error: string) => `Could not delete "${name}": ${error}`,
};

/** Console texts of the style page; each is followed by the error value. */
export const STYLE_LOG = {
  resize: 'Failed to resize overlay:',
  resetSize: 'Failed to reset overlay size:',
  resetShortcut: 'Failed to reset shortcut:',
  delete: 'Failed to delete overlay:',
};
