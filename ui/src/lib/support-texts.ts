// Every fixed text of the support page, shared by its components and tests.

export const SUPPORT_ADDRESS = 'support@halvo.example';
export const COMMISSIONS_ADDRESS = 'commissions@halvo.example';

export const SUPPORT = {
  helpTitle: 'Get help',
  helpText: 'Stuck on something, or hitting a bug? Send an email - every message is read by a real human (me).',
  helpButton: 'Email support',
  helpSubject: 'Halvo support',
  commissionTitle: 'Commission a custom overlay',
  commissionText:
    "Want a tailored skin for your stream? Animated VTuber rigs, branded HUDs, sponsor packages - I take commissions case by case. Ping me with what you have in mind and we'll discuss scope, timing, and price.",
  commissionButton: 'Email a commission inquiry',
  commissionSubject: 'Halvo custom overlay request',
  faqTitle: 'FAQ',
  featuresTitle: 'Feature requests',
  featuresText: 'A public roadmap and voting page is coming soon. In the meantime, send your ideas by email.',
  open: '−',
  closed: '+',
};

export const FAQ: readonly { question: string; answer: string }[] = [
  {
    question: 'Which heart rate monitors does Halvo support?',
    answer:
      'Anything that exposes the standard Bluetooth Low Energy Heart Rate profile - Polar H10, H9, OH1, Verity Sense, Garmin HRM-Dual / Pro, Wahoo Tickr, Coospo, and most chest straps and arm bands released in the last few years.',
  },
  {
    question: 'Where are my session files saved?',
    answer: 'Sessions are written to your local user data directory when a recording ends.',
  },
  {
    question: 'How long does a custom overlay take?',
    answer:
      'Static skins typically deliver in 1–2 weeks. Animated sets (VTuber rigs, complex transitions) take longer - I scope timing case by case during the first email exchange.',
  },
  {
    question: 'Can I request changes after the overlay is delivered?',
    answer:
      'Yes. We agree on a revision window upfront when you brief the project. Bigger changes after that window are billed separately and discussed in advance.',
  },
  {
    question: 'Are commissioned overlays exclusive to me?',
    answer: 'Yes. Custom work I deliver to you is not resold or redistributed.',
  },
];
