/// <reference types="svelte" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The maker's API host (name and optional port, no scheme); empty in builds that send nothing. */
  readonly VITE_HALVO_API_HOST?: string;
  /** The maker's web site (scheme and host) for the support and privacy links. */
  readonly VITE_HALVO_WEB_SITE?: string;
}
