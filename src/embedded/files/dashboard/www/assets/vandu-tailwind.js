/* Utility-CSS theme with the brand's colours, fonts and corner radii. Load after the utility-CSS
 * script: <script src="/assets/vandu-tailwind.js"></script> */
window.tailwind = window.tailwind || {};
window.tailwind.config = {
  theme: {
    extend: {
      colors: {
        brand: { DEFAULT: '#2e7d9e', 50: '#eef6f9', 100: '#d5e9f1', 500: '#2e7d9e', 600: '#266a86', 700: '#1f566d' },
        sand: { DEFAULT: '#d4a76a', 50: '#fbf6ef', 100: '#f4e8d4', 500: '#d4a76a', 600: '#b98d52' },
        grey: { 50: '#f9fafb', 100: '#f3f4f6', 200: '#e5e7eb', 400: '#9ca3af', 600: '#4b5563', 800: '#1f2937', 900: '#111827' },
      },
      fontFamily: {
        display: ['Space Grotesk', 'sans-serif'],
        sans: ['Inter', 'system-ui', 'sans-serif'],
        mono: ['JetBrains Mono', 'monospace'],
      },
      borderRadius: { card: '16px', control: '12px' },
    },
  },
};
